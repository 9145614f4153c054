#' Assign points to macro-clusters
#'
#' Each point goes to the macro-cluster of its nearest micro-cluster, provided
#' that one lies closer than `radius`; otherwise, when the nearest is weak, or
#' when the point has a missing or infinite value, the result is `NA`. The
#' model is not changed: no center moves and no weight grows.
#'
#' @param object A model made by [kelpvane()].
#' @param newdata Points as for [update()]: a numeric matrix or a data frame
#'   of numeric columns. Named columns are matched to the model's coordinates
#'   by name (in any order), unnamed ones by position.
#' @param ... Must be empty.
#' @return An integer vector with one macro-cluster number (or `NA`) per row
#'   (`integer(0)` for no rows). A model that has seen no points yet has
#'   nothing to predict from, and refuses with an error of class
#'   `"kelpvane_no_points"`.
#' @export
#' @examples
#' s <- simulate_stream(n = 2000, k = 3, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[1:1500, 1:2])
#' table(predicted = predict(m, s[1501:2000, 1:2]), true = s$label[1501:2000],
#'       useNA = "ifany")
predict.kelpvane <- function(object, newdata, ...) {
  rlang::check_dots_empty()
  predicted_macro(object, newdata, "newdata", environment())
}

# The macro-cluster of each row of `x`, for predict() and augment().
predicted_macro <- function(m, x, name, call) {
  if (dimension(m) == 0) {
    cli::cli_abort(
      c("The model has seen no points yet: there is nothing to predict from.",
        i = "Feed it points with {.fn update} first."),
      class = "kelpvane_no_points", call = call
    )
  }
  x <- input_rows(m, x, name, call)
  if (nrow(x) == 0) return(integer())
  macro_labels(m)[nearest_micro(m, x)]
}
