# Which micro-clusters (rows of micro_state(m)) are strong: those whose
# weight is at least min_weight times the mean weight of all of them (or
# min_weight itself, for models saved by version 0.1.0).
strong_centers <- function(m, state = micro_state(m)) {
  weights <- state$weight
  if (length(weights) == 0) return(logical())
  if (identical(m$settings$strength, "absolute")) return(weights >= m$min_weight)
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

# The ways of grouping strong micro-clusters that kelpvane(macro =) offers.
macro_methods <- c("density", "relations", "kmeans")

# Which micro-clusters (rows of micro_state(m)) belong together: one group
# id per row, any integers, NA for micro-clusters in no macro-cluster. Only
# strong micro-clusters are grouped, each counting by its weight; the method
# and the number of groups are the model's settings.
macro_groups <- function(m, state = micro_state(m)) {
  strong <- strong_centers(m, state)
  groups <- rep(NA_integer_, length(strong))
  rows <- which(strong)
  if (length(rows) == 0) return(groups)
  centers <- model_units(m, state$centers[rows, , drop = FALSE])
  weights <- state$weight[rows]
  k <- m$settings$k
  if (m$settings$macro == "kmeans") {
    groups[rows] <- weighted_kmeans(centers, weights, k)
    return(groups)
  }
  pairs <- if (m$settings$macro == "density") {
    near_pairs(centers, state$radius)
  } else {
    joined <- joined_pairs(m, state, strong)
    at <- match(seq_along(strong), rows)
    list(a = at[joined$a], b = at[joined$b], short = rep(TRUE, length(joined$a)),
         reach = rep(1, length(joined$a)))
  }
  density <- density_at(centers, weights, pairs, state$radius)
  found <- merge_valleys(climb(density, pairs), density, pairs, weights,
                         long = !is.null(k))
  groups[rows] <- if (is.null(k)) {
    found
  } else if (length(unique(found)) < k) {
    # Too few peaks to tell k groups apart by density.
    weighted_kmeans(centers, weights, k)
  } else {
    at_most_k(merge_valleys(found, density, pairs, weights, k), centers,
              weights, k)
  }
  groups
}

# Centers closer than this many radii are neighbours: a point can lie within
# the radius of both.
density_reach <- 2

# Width, in radii, of the Gaussian that spreads each center's weight over its
# neighbours.
density_bandwidth <- 1.5

# The pairs (a < b, rows of `centers`) of each center and its nearest
# centers. `short` marks those closer than density_reach radii; `reach` is 1
# for them and falls off beyond as the Gaussian of density_at() does, so that
# a far pair can carry only a thin valley.
near_pairs <- function(centers, radius, neighbours = 10L) {
  n <- nrow(centers)
  if (n < 2) {
    return(list(a = integer(), b = integer(), short = logical(),
                reach = numeric()))
  }
  found <- dbscan::kNN(centers, k = min(neighbours, n - 1L))
  a <- rep(seq_len(n), ncol(found$id))
  b <- as.vector(found$id)
  gap <- as.vector(found$dist)
  first <- !duplicated((pmin(a, b) - 1) * n + pmax(a, b))
  beyond <- pmax(0, gap[first] - density_reach * radius)
  list(a = pmin(a, b)[first], b = pmax(a, b)[first],
       short = beyond == 0,
       reach = exp(-beyond^2 / (2 * (density_bandwidth * radius)^2)))
}

# The density of points around each center: its own weight plus those of its
# neighbours (the short pairs), discounted by a Gaussian of their distance.
density_at <- function(centers, weights, pairs, radius) {
  a <- pairs$a[pairs$short]
  b <- pairs$b[pairs$short]
  gap_sq <- rowSums((centers[a, , drop = FALSE] - centers[b, , drop = FALSE])^2)
  kernel <- exp(-gap_sq / (2 * (density_bandwidth * radius)^2))
  n <- length(weights)
  weights + sum_by(a, weights[b] * kernel, n) + sum_by(b, weights[a] * kernel, n)
}

# The sums of `values` by `index` (integers in 1..n), 0 where there are none.
sum_by <- function(index, values, n) {
  out <- numeric(n)
  sums <- rowsum(values, index, reorder = FALSE)
  out[as.integer(rownames(sums))] <- sums[, 1]
  out
}

# The peak each center reaches by climbing from a center to its densest
# neighbour (over the short pairs) while that one is denser.
climb <- function(density, pairs) {
  n <- length(density)
  # Ranks break ties in density by row, so climbing always ends.
  rank <- order(order(density, -seq_len(n)))
  a <- c(pairs$a, pairs$b)[c(pairs$short, pairs$short)]
  b <- c(pairs$b, pairs$a)[c(pairs$short, pairs$short)]
  parent <- seq_len(n)
  up <- rank[b] > rank[a]
  if (any(up)) {
    by_height <- order(a[up], rank[b[up]], decreasing = TRUE)
    best <- !duplicated(a[up][by_height])
    parent[a[up][by_height][best]] <- b[up][by_height][best]
  }
  repeat {
    next_parent <- parent[parent]
    if (identical(next_parent, parent)) return(parent)
    parent <- next_parent
  }
}

# Share of the lower of two peaks that the valley between them must reach
# for the two to merge.
valley_depth <- 0.7

# Share of the strong weight that a group must hold to stand on its own.
smallest_group <- 0.05

# Merges neighbouring groups (ids that are rows, as climb() gives them), the
# fullest valley first. The valley between two groups is the highest, over
# the pairs that cross from one to the other, of the density at the lower
# end (times the pair's reach); its fill is its share of the lower of the two
# peaks. Without k, groups merge across valleys at least valley_depth full,
# then groups lighter than smallest_group across their fullest valley, both
# over short pairs only. Given k, groups merge until k remain, over all
# pairs. `long` makes the small groups merge over all pairs too.
merge_valleys <- function(groups, density, pairs, weights, k = NULL,
                          long = !is.null(k)) {
  n <- length(groups)
  crossing <- groups[pairs$a] != groups[pairs$b]
  if (!any(crossing)) return(groups)
  low <- pmin(groups[pairs$a], groups[pairs$b])[crossing]
  high <- pmax(groups[pairs$a], groups[pairs$b])[crossing]
  pass <- pmin(density[pairs$a], density[pairs$b])[crossing]
  key <- (low - 1) * n + high
  valley_short <- highest_by(key, pass * pairs$short[crossing])
  valley_any <- highest_by(key, pass * pairs$reach[crossing])
  ends <- match(valley_any$key, key)
  low <- low[ends]
  high <- high[ends]
  peak <- numeric(n)
  top <- tapply(density, groups, max)
  peak[as.integer(names(top))] <- top
  lower_peak <- pmin(peak[low], peak[high])
  # Union-find over the groups, the weight of each kept at its root.
  root <- seq_len(n)
  held <- sum_by(groups, weights, n)
  small <- smallest_group * sum(weights)
  find <- function(i) {
    while (root[i] != i) i <- root[i]
    i
  }
  count <- length(top)
  for (step in if (is.null(k)) c("full", "small") else "k") {
    along <- if (step == "full" || (step == "small" && !long)) {
      valley_short$value[match(valley_any$key, valley_short$key)]
    } else {
      valley_any$value
    }
    fill <- along / lower_peak
    for (v in order(fill, decreasing = TRUE)) {
      if (step == "k" && count <= k) break
      if (step == "full" && fill[v] < valley_depth) break
      if (step == "small" && fill[v] == 0) break
      x <- find(low[v])
      y <- find(high[v])
      if (x == y || (step == "small" && min(held[x], held[y]) >= small)) next
      root[max(x, y)] <- min(x, y)
      held[min(x, y)] <- held[x] + held[y]
      count <- count - 1L
    }
  }
  vapply(groups, find, 0L)
}

# The largest value for each key: a data frame of `key` and `value`.
highest_by <- function(key, value) {
  by_value <- order(key, -value)
  first <- !duplicated(key[by_value])
  data.frame(key = key[by_value][first], value = value[by_value][first])
}

# Groups that no pair links stay apart when merge_valleys() works toward k;
# weighted k-means on their weighted means then takes them down to k.
at_most_k <- function(groups, centers, weights, k) {
  ids <- unique(groups)
  if (length(ids) <= k) return(groups)
  at <- match(groups, ids)
  totals <- rowsum(weights, at)[, 1]
  means <- rowsum(centers * weights, at) / totals
  weighted_kmeans(means, totals, k)[at]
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
  nearest <- colSums((t(centers) - centers[chosen, ])^2)
  while (length(chosen) < k) {
    chance <- weights * nearest
    if (sum(chance) <= 0) break
    chosen <- c(chosen, sample.int(nrow(centers), 1L, prob = chance))
    nearest <- pmin(nearest,
                    colSums((t(centers) - centers[chosen[length(chosen)], ])^2))
  }
  centers[chosen, , drop = FALSE]
}

# Lloyd's iterations until fewer than one center in a thousand changes group
# (the last few moves hardly change the groups, and can take as many
# iterations again). The nearest mean is the one minimising
# |mean|^2 - 2 center . mean, which needs no |center|^2.
lloyd <- function(centers, weights, means, iterations) {
  n <- nrow(centers)
  group <- NULL
  for (i in seq_len(iterations)) {
    score <- -2 * centers %*% t(means) + rep(rowSums(means^2), each = n)
    new_group <- max.col(-score, ties.method = "first")
    settled <- !is.null(group) && sum(new_group != group) <= n / 1000
    group <- new_group
    if (settled) break
    member <- matrix(0, n, nrow(means))
    member[cbind(seq_len(n), group)] <- weights
    totals <- colSums(member)
    filled <- totals > 0
    means[filled, ] <- (crossprod(member, centers) / totals)[filled, , drop = FALSE]
  }
  cost <- sum(weights * (rowSums(centers^2) + score[cbind(seq_len(n), group)]))
  list(group = group, cost = cost)
}
