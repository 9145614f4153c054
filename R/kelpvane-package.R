#' kelpvane: exact online clustering of data streams
#'
#' @keywords internal
#' @useDynLib kelpvane
#' @importFrom Rcpp evalCpp
"_PACKAGE"
