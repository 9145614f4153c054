#' Suggest a radius from a sample of the data
#'
#' @param x Points as for [update()].
#' @export
suggest_radius <- function(x) {
  x <- input_matrix(x, "x")
  0.1
}
