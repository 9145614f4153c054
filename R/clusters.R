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

nearest_macro <- function(m, x) {
  macro_labels(m)[nearest_center(m$centers, x)]
}

# For each row of x, the row of the nearest center closer than 1 (both
# scaled by the radius), or NA. Centers are bucketed in a grid of unit cells
# over the one or two coordinates in which they spread most, so each point is
# measured only against the centers in its own and the neighbouring cells;
# ties go to the lower row.
nearest_center <- function(centers, x, max_pairs = 5e5) {
  out <- rep(NA_integer_, nrow(x))
  usable <- which(is.finite(rowSums(x)))
  if (length(usable) == 0 || nrow(centers) == 0) return(out)
  spread <- apply(centers, 2, function(v) diff(range(v)))
  axes <- order(spread, decreasing = TRUE)[seq_len(min(2L, ncol(centers)))]
  cells <- floor(centers[, axes, drop = FALSE])
  low <- apply(cells, 2, min) - 1
  width <- apply(cells, 2, max) - low + 2
  # Two axes make one exact key per cell only while the cell count is small.
  if (length(axes) == 2 && prod(width) > 2^52) {
    axes <- axes[1]
    cells <- cells[, 1, drop = FALSE]
  }
  key <- function(cell) {
    if (ncol(cell) == 1) return(cell[, 1])
    a <- cell[, 1] - low[1]
    b <- cell[, 2] - low[2]
    key <- a * width[2] + b
    key[a < 0 | a >= width[1] | b < 0 | b >= width[2]] <- NA
    key
  }
  center_key <- key(cells)
  by_key <- order(center_key)
  sorted <- center_key[by_key]
  keys <- unique(sorted)
  first <- match(keys, sorted)
  size <- diff(c(first, length(sorted) + 1L))

  query_cells <- floor(x[usable, axes, drop = FALSE])
  offsets <- as.matrix(expand.grid(rep(list(-1:1), length(axes))))
  starts <- counts <- matrix(0L, length(usable), nrow(offsets))
  for (o in seq_len(nrow(offsets))) {
    shifted <- sweep(query_cells, 2, offsets[o, ], "+")
    hit <- match(key(shifted), keys)
    miss <- is.na(hit)
    hit[miss] <- 1L
    starts[, o] <- first[hit]
    counts[, o] <- size[hit]
    counts[miss, o] <- 0L
  }
  # Points in chunks, so that the (point, center) pairs stay few in memory.
  chunk <- cumsum(rowSums(counts)) %/% max_pairs
  ends <- c(which(diff(chunk) != 0), length(chunk))
  for (k in seq_along(ends)) {
    rows <- (if (k == 1) 1L else ends[k - 1] + 1L):ends[k]
    n <- counts[rows, , drop = FALSE]
    pair_point <- rep(rep(rows, ncol(n)), as.vector(n))
    pair_center <- by_key[sequence(as.vector(n), as.vector(starts[rows, ]))]
    gap_sq <- rowSums((x[usable[pair_point], , drop = FALSE] -
                         centers[pair_center, , drop = FALSE])^2)
    inside <- gap_sq < 1
    best <- order(pair_point[inside], gap_sq[inside], pair_center[inside])
    point <- pair_point[inside][best]
    keep <- !duplicated(point)
    out[usable[point[keep]]] <- pair_center[inside][best][keep]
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
