# Center weights brought to the current time.
current_weights <- function(m) {
  unname(m$weights) * 2^(-m$lambda * (m$seen - m$reference))
}

strong_centers <- function(m) current_weights(m) >= m$min_weight

# The pairs of strong centers (rows) that relations join.
joined_pairs <- function(m, weights = current_weights(m)) {
  strong <- weights >= m$min_weight
  relations <- m$relations
  a <- relations$node1 + 1
  b <- relations$node2 + 1
  # Relations were last halved at time halvings / lambda.
  owed <- if (m$lambda > 0) 2^(m$halvings - m$lambda * m$seen) else 1
  related <- relations$weight * owed
  joined <- strong[a] & strong[b] &
    related >= m$alpha * (weights[a] + weights[b]) / 2
  list(a = a[joined], b = b[joined])
}

# The macro-cluster of each center (row), NA for weak centers. Numbers follow
# the first row of each macro-cluster, so they are stable for a given model.
macro_labels <- function(m) {
  weights <- current_weights(m)
  strong <- weights >= m$min_weight
  pairs <- joined_pairs(m, weights)
  root <- components(length(weights), pairs$a, pairs$b)
  labels <- match(root, unique(root[strong]))
  labels[!strong] <- NA_integer_
  labels
}

# Connected components of the graph on nodes 1..n with edges (a, b): the
# smallest node of each node's component. Roots always hook onto smaller
# roots, so the forest stays acyclic and the loop ends.
components <- function(n, a, b) {
  parent <- seq_len(n)
  repeat {
    ra <- parent[a]
    rb <- parent[b]
    apart <- ra != rb
    if (!any(apart)) return(parent)
    low <- pmin(ra, rb)[apart]
    high <- pmax(ra, rb)[apart]
    # With repeated targets the last assignment wins: put the smallest last.
    order <- order(low, decreasing = TRUE)
    parent[high[order]] <- low[order]
    repeat {
      up <- parent[parent]
      if (identical(up, parent)) break
      parent <- up
    }
  }
}

#' Micro-clusters and macro-clusters of a model
#'
#' `micro_clusters()` lists the live micro-clusters; `macro_clusters()` the
#' macro-cluster of each strong one. Both read the model's plain copies and
#' change nothing.
#'
#' Micro-cluster ids are row numbers of the current model: they stay valid
#' until the next [update()], which may remove faded micro-clusters and
#' renumber the rest. Macro-clusters are numbered in the order of their first
#' micro-cluster.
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
  n <- length(model$weights)
  out <- data.frame(id = seq_len(n))
  for (j in seq_len(dimension(model))) {
    out[[model$coordinates[j]]] <- model$centers[, j] * model$radius
  }
  out$weight <- current_weights(model)
  out$macro <- macro_labels(model)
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
  x <- input_matrix(newdata, "newdata")
  if (nrow(x) == 0) return(integer())
  if (dimension(object) == 0) return(rep(NA_integer_, nrow(x)))
  check_dimension(object, x, "newdata")
  nearest_macro(object, x / object$radius)
}

# Rows are scaled like the centers; the expansion |x|^2 - 2 x.c + |c|^2 picks
# the nearest center in chunks, then the distance to it is computed directly
# so that the radius test does not suffer the expansion's cancellation.
nearest_macro <- function(m, x, chunk = 2000L) {
  centers <- m$centers
  macro <- macro_labels(m)
  centers_sq <- rowSums(centers^2)
  out <- rep(NA_integer_, nrow(x))
  for (start in seq(1L, nrow(x), by = chunk)) {
    rows <- start:min(nrow(x), start + chunk - 1L)
    part <- x[rows, , drop = FALSE]
    unusable <- !is.finite(rowSums(part))
    part[unusable, ] <- 0
    score <- sweep(tcrossprod(part, centers) * -2, 2, centers_sq, "+")
    nearest <- max.col(-score, ties.method = "first")
    gap_sq <- rowSums((part - centers[nearest, , drop = FALSE])^2)
    inside <- !unusable & gap_sq < 1
    out[rows[inside]] <- macro[nearest[inside]]
  }
  out
}

check_model <- function(model) {
  call <- sys.call(-1)
  if (!inherits(model, "kelpvane")) {
    cli::cli_abort("{.arg model} must be a kelpvane model, not {describe(model)}.",
                   class = "kelpvane_bad_argument", call = call)
  }
}
