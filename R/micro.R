#' Micro-clusters and macro-clusters of a model
#'
#' `micro_clusters()` lists the live micro-clusters; `macro_clusters()` the
#' macro-cluster of each strong one. Both read the model and change nothing.
#'
#' A micro-cluster keeps its id for as long as it lives, and ids are never
#' reused: 1, 2, 3, ... in order of creation. Macro-clusters are numbered in
#' the order of their first micro-cluster.
#'
#' @param model A model made by [kelpvane()].
#' @return `micro_clusters()`: a data frame with one row per micro-cluster and
#'   the columns `id`, the coordinates of its center in data units (named as
#'   the columns of the first input), `weight` (faded to the current time) and
#'   `macro` (its macro-cluster, `NA` for a weak micro-cluster).
#'   `macro_clusters()`: a data frame with the columns `id` and `macro`, one
#'   row per strong micro-cluster.
#' @export
#' @examples
#' s <- simulate_stream(n = 2000, k = 3, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[, 1:2])
#' head(micro_clusters(m))
#' table(macro_clusters(m)$macro)
micro_clusters <- function(model) {
  check_model(model)
  state <- micro_state(model)
  out <- data.frame(id = state$id)
  for (j in seq_len(dimension(model))) {
    out[[model$coordinates[j]]] <- state$centers[, j]
  }
  out$weight <- state$weight
  out$macro <- macro_labels(model, state)
  out
}

#' @rdname micro_clusters
#' @export
macro_clusters <- function(model) {
  check_model(model)
  macro <- macro_labels(model)
  strong <- !is.na(macro)
  data.frame(id = which(strong), macro = macro[strong])
}
