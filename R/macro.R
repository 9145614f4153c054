# Which micro-clusters (rows of micro_state(m)) are strong.
strong_centers <- function(m, state = micro_state(m)) {
  state$weight >= m$min_weight
}

# The pairs of strong centers (rows) that relations join.
joined_pairs <- function(m, state = micro_state(m)) {
  weights <- state$weight
  strong <- weights >= m$min_weight
  a <- state$relations$a
  b <- state$relations$b
  joined <- strong[a] & strong[b] &
    state$relations$weight >= m$alpha * (weights[a] + weights[b]) / 2
  list(a = a[joined], b = b[joined])
}

# Which micro-clusters (rows of micro_state(m)) belong together: one group
# id per row, any integers, NA for micro-clusters in no macro-cluster.
macro_groups <- function(m, state = micro_state(m)) {
  strong <- strong_centers(m, state)
  pairs <- joined_pairs(m, state)
  root <- components(length(strong), pairs$a, pairs$b)
  root[!strong] <- NA_integer_
  root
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
