# Which micro-clusters (rows of micro_state(m)) are strong: those whose
# weight is at least min_weight times the mean weight of all of them.
strong_centers <- function(m, state = micro_state(m)) {
  weights <- state$weight
  if (length(weights) == 0) return(logical())
  weights >= m$min_weight * mean(weights)
}

# The pairs of strong centers (rows) that relations join: their relation
# weight is at least alpha times their mean weight.
joined_pairs <- function(m, state = micro_state(m),
                         strong = strong_centers(m, state)) {
  weights <- state$weight
  a <- state$relations$a
  b <- state$relations$b
  joined <- strong[a] & strong[b] &
    state$relations$weight >= m$alpha * (weights[a] + weights[b]) / 2
  list(a = a[joined], b = b[joined])
}

# Which micro-clusters (rows of micro_state(m)) belong together: one group
# id per row, any integers, NA for micro-clusters in no macro-cluster. Only
# strong micro-clusters are grouped, each counting by its weight; the method
# and the number of groups are the model's settings.
macro_groups <- function(m, state = micro_state(m)) {
  strong <- strong_centers(m, state)
  groups <- rep(NA_integer_, length(strong))
  rows <- which(strong)
  if (length(rows) == 0) return(groups)
  centers <- state$centers[rows, , drop = FALSE]
  weights <- state$weight[rows]
  k <- m$settings$k
  groups[rows] <- switch(
    m$settings$macro,
    kmeans = weighted_kmeans(centers, weights, min(k, length(rows))),
    density = {
      near <- near_pairs(centers, density_reach * m$radius)
      at_most_k(peaks(density_at(centers, weights, near, m$radius), weights,
                      near, k), centers, weights, k)
    },
    relations = {
      pairs <- joined_pairs(m, state, strong)
      at <- match(seq_along(strong), rows)
      near <- list(a = at[pairs$a], b = at[pairs$b])
      at_most_k(peaks(density_at(centers, weights, near, m$radius), weights,
                      near, k), centers, weights, k)
    }
  )
  groups
}

# Groups that no link joins stay apart when peaks() merges to k; given k,
# weighted k-means on their weighted means then takes them down to k.
at_most_k <- function(groups, centers, weights, k) {
  ids <- unique(groups)
  if (is.null(k) || length(ids) <= k) return(groups)
  at <- match(groups, ids)
  totals <- rowsum(weights, at)[, 1]
  means <- rowsum(centers * weights, at) / totals
  weighted_kmeans(means, totals, k)[at]
}

# The pairs (a < b, rows of `centers`) closer than `reach` to each other,
# found among each center's nearest neighbours.
near_pairs <- function(centers, reach, neighbours = 10L) {
  n <- nrow(centers)
  if (n < 2) return(list(a = integer(), b = integer()))
  found <- dbscan::kNN(centers, k = min(neighbours, n - 1L))
  a <- rep(seq_len(n), ncol(found$id))
  b <- as.vector(found$id)
  close <- as.vector(found$dist) < reach
  a <- a[close]
  b <- b[close]
  pairs <- unique(data.frame(a = pmin(a, b), b = pmax(a, b)))
  list(a = pairs$a, b = pairs$b)
}

# The density of points around each center: its own weight plus those of the
# centers paired with it, discounted by a Gaussian of their distance in units
# of the radius.
density_at <- function(centers, weights, pairs, radius) {
  a <- pairs$a
  b <- pairs$b
  gap_sq <- rowSums((centers[a, , drop = FALSE] - centers[b, , drop = FALSE])^2)
  kernel <- exp(-gap_sq / (2 * (density_bandwidth * radius)^2))
  weights + tapply_sum(a, weights[b] * kernel, length(weights)) +
    tapply_sum(b, weights[a] * kernel, length(weights))
}

tapply_sum <- function(index, values, n) {
  out <- numeric(n)
  sums <- rowsum(values, index, reorder = FALSE)
  out[as.integer(rownames(sums))] <- sums[, 1]
  out
}

density_reach <- 3
density_bandwidth <- 1.5

# Share of the lower of two peaks below which the density must fall on every
# path between them for the two to stay apart.
valley_depth <- 0.8

# Share of the total weight that a group must hold to stay apart from its
# neighbours, however deep the valley between them.
smallest_group <- 0.05

# Groups of centers around the peaks of `density` over the graph of `pairs`,
# each center counting by its weight. Each center climbs to its densest
# neighbour until it reaches a peak. Neighbouring peaks then merge, the
# fullest valley between two of them first (the valley being the highest of
# the lower ends of the pairs that cross from one to the other): without k,
# unless the valley falls below valley_depth of the lower peak and both
# groups hold smallest_group of the weight; given k, until k groups remain
# (or the graph has no more links).
peaks <- function(density, weights, pairs, k = NULL) {
  n <- length(density)
  # Ranks break ties in density by row, so climbing always ends.
  rank <- order(order(density, -seq_len(n)))
  a <- c(pairs$a, pairs$b)
  b <- c(pairs$b, pairs$a)
  parent <- seq_len(n)
  up <- rank[b] > rank[a]
  if (any(up)) {
    by_height <- order(a[up], rank[b[up]], decreasing = TRUE)
    best <- !duplicated(a[up][by_height])
    parent[a[up][by_height][best]] <- b[up][by_height][best]
  }
  repeat {
    next_parent <- parent[parent]
    if (identical(next_parent, parent)) break
    parent <- next_parent
  }
  peak <- parent
  crossing <- peak[pairs$a] != peak[pairs$b]
  if (!any(crossing)) return(peak)
  low <- pmin(peak[pairs$a], peak[pairs$b])[crossing]
  high <- pmax(peak[pairs$a], peak[pairs$b])[crossing]
  pass <- pmin(density[pairs$a], density[pairs$b])[crossing]
  valleys <- stats::aggregate(pass, list(low = low, high = high), max)
  # How full the valley is, as a share of the lower peak.
  fill <- valleys$x / pmin(density[valleys$low], density[valleys$high])
  # Union-find over the peaks, the weight of each group kept at its root.
  root <- seq_len(n)
  held <- tapply_sum(peak, weights, n)
  find <- function(i) {
    while (root[i] != i) i <- root[i]
    i
  }
  groups <- length(unique(peak))
  small <- smallest_group * sum(weights)
  for (v in order(fill, decreasing = TRUE)) {
    if (!is.null(k) && groups <= k) break
    x <- find(valleys$low[v])
    y <- find(valleys$high[v])
    if (x == y) next
    if (is.null(k) && fill[v] < valley_depth && min(held[x], held[y]) >= small) {
      next
    }
    root[max(x, y)] <- min(x, y)
    held[min(x, y)] <- held[x] + held[y]
    groups <- groups - 1L
  }
  vapply(peak, find, 0L)
}

# k groups of the rows of `centers`, each counting by its weight: Lloyd's
# iterations from k-means++ starts, the best of several by weighted sum of
# squares. Seeded, so the same centers always give the same groups, and the
# session's random numbers are left alone.
weighted_kmeans <- function(centers, weights, k, starts = 10L,
                            iterations = 100L) {
  n <- nrow(centers)
  if (k >= n) return(seq_len(n))
  old <- get0(".Random.seed", globalenv(), inherits = FALSE)
  on.exit(restore_random_state(old))
  set.seed(1L)
  best <- NULL
  for (s in seq_len(starts)) {
    fit <- lloyd(centers, weights, kmeanspp(centers, weights, k), iterations)
    if (is.null(best) || fit$cost < best$cost) best <- fit
  }
  best$group
}

kmeanspp <- function(centers, weights, k) {
  chosen <- sample.int(nrow(centers), 1L, prob = weights)
  nearest <- squared_distances(centers, centers[chosen, , drop = FALSE])[, 1]
  while (length(chosen) < k) {
    chance <- weights * nearest
    if (sum(chance) <= 0) break
    chosen <- c(chosen, sample.int(nrow(centers), 1L, prob = chance))
    nearest <- pmin(nearest, squared_distances(
      centers, centers[chosen[length(chosen)], , drop = FALSE])[, 1])
  }
  centers[chosen, , drop = FALSE]
}

lloyd <- function(centers, weights, means, iterations) {
  group <- NULL
  for (i in seq_len(iterations)) {
    distances <- squared_distances(centers, means)
    new_group <- max.col(-distances, ties.method = "first")
    if (identical(new_group, group)) break
    group <- new_group
    totals <- rowsum(weights, group)
    means[as.integer(rownames(totals)), ] <-
      rowsum(centers * weights, group) / totals[, 1]
  }
  cost <- sum(weights * distances[cbind(seq_along(group), group)])
  list(group = group, cost = cost)
}

squared_distances <- function(x, y) {
  out <- outer(rowSums(x^2), rowSums(y^2), "+") - 2 * x %*% t(y)
  pmax(out, 0)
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
