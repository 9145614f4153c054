# The density-based validity of a model's macro-clusters in plain R, over
# all pairs of its strong micro-clusters: what the native score computes
# with its center tree and nearest neighbours, exactly. bench/validity.R
# builds its density silhouette on density_parts() too.

# The strong micro-clusters' weights `w`, macro-clusters `g`, core
# distances `core`, reachabilities `reach` and each macro-cluster's
# sparseness `sparse` (named by macro-cluster); NULL without strong ones.
density_parts <- function(m) {
  mc <- micro_clusters(m)
  mc <- mc[!is.na(mc$macro), ]
  if (nrow(mc) == 0) return(NULL)
  d <- length(m$coordinates)
  x <- as.matrix(mc[, m$coordinates])
  if (isTRUE(m$scaled)) x <- sweep(sweep(x, 2, m$centre), 2, m$spread, "/")
  w <- mc$weight
  g <- mc$macro
  distances <- as.matrix(stats::dist(x))
  core <- vapply(seq_len(nrow(x)), function(i) {
    same <- which(g == g[i] & seq_along(g) != i)
    spacing <- if (length(same) == 0) m$radius else {
      near <- sort(distances[i, same])[seq_len(min(8, length(same)))]
      if (near[1] == 0) 0 else near[1] * mean((near[1] / near)^d)^(-1 / d)
    }
    spacing * (mean(w) / w[i])^(1 / d)
  }, 0)
  reach <- pmax(distances, outer(core, core, pmax))
  groups <- sort(unique(g))
  sparse <- vapply(groups, function(group) {
    inside <- g == group
    if (sum(inside) == 1) core[inside] else longest_tree_edge(reach[inside, inside])
  }, 0)
  list(w = w, g = g, core = core, reach = reach,
       sparse = stats::setNames(sparse, groups))
}

# Prim's spanning tree of a full matrix of edge lengths: its longest edge.
longest_tree_edge <- function(lengths) {
  n <- nrow(lengths)
  taken <- c(TRUE, rep(FALSE, n - 1))
  best <- lengths[1, ]
  longest <- 0
  for (step in seq_len(n - 1)) {
    best[taken] <- Inf
    j <- which.min(best)
    longest <- max(longest, best[j])
    taken[j] <- TRUE
    best <- pmin(best, lengths[j, ])
  }
  longest
}

validity_reference <- function(m) {
  parts <- density_parts(m)
  if (is.null(parts)) return(NA_real_)
  if (length(parts$sparse) == 1) return(-1)
  score <- vapply(names(parts$sparse), function(group) {
    inside <- parts$g == as.integer(group)
    apart <- min(parts$reach[inside, !inside])
    sparse <- parts$sparse[[group]]
    sum(parts$w[inside]) * (apart - sparse) / max(apart, sparse)
  }, 0)
  sum(score) / sum(parts$w)
}
