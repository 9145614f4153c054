#' Assign points to macro-clusters
#'
#' Each point goes to the macro-cluster of its nearest micro-cluster, provided
#' that one lies closer than `radius`; otherwise, when the nearest is weak, or
#' when the point has a missing or infinite value, the result is `NA`. The
#' model is not changed: no center moves and no weight grows.
#'
#' @param object A model made by [kelpvane()].
#' @param newdata Points as for [update()]: a numeric matrix or a data frame
#'   of numeric columns, one column per dimension of the model.
#' @param ... Unused.
#' @return An integer vector with one macro-cluster number (or `NA`) per row.
#' @export
#' @examples
#' s <- simulate_stream(n = 2000, k = 3, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[1:1500, 1:2])
#' table(predicted = predict(m, s[1501:2000, 1:2]), true = s$label[1501:2000],
#'       useNA = "ifany")
predict.kelpvane <- function(object, newdata, ...) {
  check_model(object)
  x <- input_rows(object, newdata, "newdata")
  if (nrow(x) == 0) return(integer())
  if (dimension(object) == 0) return(rep(NA_integer_, nrow(x)))
  macro_labels(object)[nearest_micro(object, x)]
}
