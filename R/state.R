# The micro-clusters of a model as every reader sees them: one element per
# live micro-cluster, in id order, in data units and faded to the current
# time. Readers go through these two functions only, so that how a model
# stores its state is known here and nowhere else.

# A list of `id`, `centers` (a matrix, one row per micro-cluster, columns
# named by the model's coordinates), `weight`, `relations`, a data frame of
# the pairs of rows (`a`, `b`) seen together and their faded `weight`,
# `label`, the macro-cluster number last reported for each row (NA for
# none), and `next_label`, the next number never reported.
micro_state <- function(m) {
  n <- length(m$weights)
  weight <- unname(m$weights) * 2^(-m$lambda * (m$seen - m$reference))
  centers <- if (n == 0) matrix(0, 0, dimension(m)) else m$centers * m$radius
  dimnames(centers) <- list(NULL, m$coordinates)
  # Relations were last halved at time halvings / lambda.
  owed <- if (m$lambda > 0) 2^(m$halvings - m$lambda * m$seen) else 1
  relations <- data.frame(a = m$relations$node1 + 1,
                          b = m$relations$node2 + 1,
                          weight = m$relations$weight * owed)
  list(id = seq_len(n), centers = centers, weight = weight,
       relations = relations, label = remembered_labels(m, n),
       next_label = m$next_label %||% 1L)
}

# The macro-cluster numbers last reported, kept by micro-cluster row: one
# per row that existed then (rows added since have none), with the rows of
# micro-clusters removed by a sweep dropped by forget_labels().
remembered_labels <- function(m, n) {
  label <- m$labels %||% integer()
  length(label) <- n
  label
}

# Stores the numbers just reported for the rows of micro_state(m), so that
# the next reading can keep them.
remember_labels <- function(m, label, next_label) {
  m$labels <- as.integer(label)
  m$next_label <- as.integer(next_label)
}

# Drops the numbers of the rows a sweep removes (`removed`, a logical over
# the rows before it), so that the others stay with their rows.
forget_labels <- function(m, removed) {
  label <- m$labels
  if (length(label) > 0) m$labels <- label[!removed[seq_along(label)]]
}

# For each row of `x` (a matrix in data units, the model's coordinates in
# order), the row of micro_state(m) of the nearest micro-cluster closer than
# the radius among the `eligible` ones (a logical vector over those rows, or
# NULL for all), or NA; ties go to the lower row. Nothing in the model
# changes.
nearest_micro <- function(m, x, eligible = NULL) {
  rows <- if (is.null(eligible)) seq_along(m$weights) else which(eligible)
  rows[nearest_center(m$centers[rows, , drop = FALSE], x / m$radius)]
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
