#' kelpvane: exact online clustering of data streams
#'
#' Start with [kelpvane()], which describes how the model works.
#'
#' @keywords internal
#' @docType package
#' @name kelpvane-package
#' @useDynLib kelpvane
#' @importFrom Rcpp evalCpp
NULL
