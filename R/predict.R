#' Assign points to macro-clusters
#'
#' With `assign = "radius"` (the default) each point goes to the macro-cluster
#' of the nearest *strong* micro-cluster closer than `radius`, the one that
#' [update()] would also pull toward it; when there is none, or when the point
#' has a missing or infinite value, the result is `NA`. With
#' `assign = "nearest"` every point with finite values goes to the
#' macro-cluster of its nearest strong micro-cluster, however far, so `NA`
#' remains only for such points and for a model without macro-clusters. The
#' model is not changed: no center moves and no weight grows.
#'
#' @param object A model made by [kelpvane()].
#' @param newdata Points as for [update()]: a numeric matrix or a data frame
#'   of numeric columns. Named columns are matched to the model's coordinates
#'   by name (in any order), unnamed ones by position.
#' @param assign `"radius"` (the default) or `"nearest"`: how far a point may
#'   lie from the micro-cluster that labels it.
#' @param ... Must be empty.
#' @return An integer vector with one macro-cluster number (or `NA`) per row
#'   (`integer(0)` for no rows). A model that has seen no points yet has
#'   nothing to predict from, and refuses with an error of class
#'   `"kelpvane_no_points"`.
#' @export
#' @examples
#' s <- simulate_stream(n = 2000, k = 3, noise = 0.1, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[1:1500, 1:2])
#' table(predicted = predict(m, s[1501:2000, 1:2]), true = s$label[1501:2000],
#'       useNA = "ifany")
#' table(predict(m, s[1501:2000, 1:2], assign = "nearest"), useNA = "ifany")
predict.kelpvane <- function(object, newdata, assign = "radius", ...) {
  rlang::check_dots_empty()
  call <- environment()
  check_choice(assign, "assign", c("radius", "nearest"), call)
  predicted_macro(object, newdata, "newdata", call, assign)
}

# The macro-cluster of each row of `x`, for predict() and augment().
predicted_macro <- function(m, x, name, call, assign = "radius") {
  if (dimension(m) == 0) {
    cli::cli_abort(
      c("The model has seen no points yet: there is nothing to predict from.",
        i = "Feed it points with {.fn update} first."),
      class = "kelpvane_no_points", call = call
    )
  }
  x <- input_rows(m, x, name, call)
  if (nrow(x) == 0) return(integer())
  state <- micro_state(m)
  macro <- macro_labels(m, state)
  labelled <- !is.na(macro)
  if (assign == "radius") return(macro[nearest_micro(m, x, labelled)])
  out <- rep(NA_integer_, nrow(x))
  usable <- is.finite(rowSums(x))
  if (!any(labelled) || !any(usable)) return(out)
  centers <- model_units(m, state$centers[labelled, , drop = FALSE])
  nearest <- if (nrow(centers) == 1) {
    rep(1L, sum(usable))
  } else {
    query <- model_units(m, x[usable, , drop = FALSE])
    dbscan::kNN(centers, k = 1, query = query)$id[, 1]
  }
  out[usable] <- macro[labelled][nearest]
  out
}
