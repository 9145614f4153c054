# A plain-R reference of the macro-cluster step without k (and, at the end,
# of its k-means), as version 0.2.0 grouped in R: neighbours from
# dbscan::kNN(), density with valleys (or relations, or density within the
# groups the relations join), and the numbering.
# The native step must give the same numbers.
# `state` is a micro_state(); the micro-clusters' previous numbers are
# `previous` (one per row, NA for none), and numbers are new from
# `next_label` on. Returns list(label, next_label).
reference_macro <- function(state, previous, next_label, macro = "density",
                            min_weight = 0.2, alpha = 0.1) {
  weights <- state$weight
  strong <- reference_strong(state, min_weight)
  groups <- rep(NA_integer_, length(strong))
  rows <- which(strong)
  if (length(rows) > 0) {
    centers <- state$centers[rows, , drop = FALSE]
    r <- state$relations
    joins <- strong[r$a] & strong[r$b] &
      r$weight >= alpha * (weights[r$a] + weights[r$b]) / 2
    at <- match(seq_along(strong), rows)
    joined <- list(a = at[r$a[joins]], b = at[r$b[joins]],
                   short = rep(TRUE, sum(joins)), reach = rep(1, sum(joins)))
    pairs <- switch(macro,
      density = reference_near_pairs(centers, state$radius),
      relations = joined,
      joined = reference_within(reference_near_pairs(centers, state$radius),
                                joined, length(rows))
    )
    # The kernel narrows beyond 2 dimensions: 3 / d radii.
    bandwidth <- min(1.5, 3 / ncol(centers))
    density <- reference_density(centers, weights[rows], pairs, state$radius,
                                 bandwidth)
    groups[rows] <- reference_valleys(reference_climb(density, pairs), density,
                                      pairs, weights[rows])
  }
  reference_numbers(groups, previous, weights, next_label)
}

# Strong by weight, less the stale ones within 2 radii of one that is not
# stale. A micro-cluster is stale when its recent weight is below half what
# the model's ratio of recent to total weight predicts from its weight, and
# short of it by more than 3 times the square root of half of that.
# Distances in data units: the models compared are not scaled.
reference_strong <- function(state, min_weight) {
  weight <- state$weight
  recent <- state$recent_weight
  by_weight <- weight >= min_weight * mean(weight)
  expected <- sum(recent) / sum(weight) * weight
  stale <- recent < 0.5 * expected & expected - recent > 3 * sqrt(expected / 2)
  current <- by_weight & !stale
  near <- as.matrix(stats::dist(state$centers))^2 < (2 * state$radius)^2
  by_weight & (current | !apply(near[, current, drop = FALSE], 1, any))
}

# Each row's 10 nearest within 4 radii (the longest reach of the labelling
# rule): short within 2 radii, the others with a reach that falls off as the
# density kernel of 1.5 radii.
reference_near_pairs <- function(centers, radius) {
  n <- nrow(centers)
  if (n < 2) return(list(a = integer(), b = integer(), short = logical(), reach = numeric()))
  skip_if_not_installed("dbscan")
  found <- dbscan::kNN(centers, k = min(10L, n - 1L))
  a <- rep(seq_len(n), ncol(found$id))
  b <- as.vector(found$id)
  gap <- as.vector(found$dist)
  first <- !duplicated((pmin(a, b) - 1) * n + pmax(a, b)) & gap <= 4 * radius
  beyond <- pmax(0, gap[first] - 2 * radius)
  list(a = pmin(a, b)[first], b = pmax(a, b)[first],
       short = gap[first] <= 2 * radius,
       reach = exp(-beyond^2 / (2 * (1.5 * radius)^2)))
}

# The pairs whose two rows a chain of `joined` pairs links.
reference_within <- function(pairs, joined, n) {
  root <- seq_len(n)
  find <- function(i) {
    while (root[i] != i) i <- root[i]
    i
  }
  for (p in seq_along(joined$a)) {
    x <- find(joined$a[p])
    y <- find(joined$b[p])
    root[max(x, y)] <- min(x, y)
  }
  same <- vapply(pairs$a, find, 0L) == vapply(pairs$b, find, 0L)
  lapply(pairs, `[`, same)
}

reference_sum_by <- function(index, values, n) {
  out <- numeric(n)
  sums <- rowsum(values, index, reorder = FALSE)
  out[as.integer(rownames(sums))] <- sums[, 1]
  out
}

reference_density <- function(centers, weights, pairs, radius, bandwidth) {
  a <- pairs$a[pairs$short]
  b <- pairs$b[pairs$short]
  gap_sq <- rowSums((centers[a, , drop = FALSE] - centers[b, , drop = FALSE])^2)
  kernel <- exp(-gap_sq / (2 * (bandwidth * radius)^2))
  n <- length(weights)
  weights + reference_sum_by(a, weights[b] * kernel, n) +
    reference_sum_by(b, weights[a] * kernel, n)
}

reference_climb <- function(density, pairs) {
  n <- length(density)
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

reference_valleys <- function(groups, density, pairs, weights) {
  n <- length(groups)
  crossing <- groups[pairs$a] != groups[pairs$b]
  if (!any(crossing)) return(groups)
  low <- pmin(groups[pairs$a], groups[pairs$b])[crossing]
  high <- pmax(groups[pairs$a], groups[pairs$b])[crossing]
  pass <- pmin(density[pairs$a], density[pairs$b])[crossing]
  # Each valley over the short pairs alone, and over all with their reach.
  key <- (low - 1) * n + high
  over_near <- tapply(ifelse(pairs$short[crossing], pass, 0), key, max)
  over_all <- tapply(pass * pairs$reach[crossing], key, max)
  first <- match(as.numeric(names(over_near)), key)
  low <- low[first]
  high <- high[first]
  peak <- numeric(n)
  top <- tapply(density, groups, max)
  peak[as.integer(names(top))] <- top
  lower_peak <- pmin(peak[low], peak[high])
  root <- seq_len(n)
  held <- reference_sum_by(groups, weights, n)
  small <- 0.05 * sum(weights)
  find <- function(i) {
    while (root[i] != i) i <- root[i]
    i
  }
  for (step in c("full", "small", "apart")) {
    fill <- (if (step == "apart") over_all else over_near) / lower_peak
    for (v in order(fill, decreasing = TRUE)) {
      if (step == "full" && fill[v] < 0.7) break
      if (fill[v] == 0) break
      x <- find(low[v])
      y <- find(high[v])
      if (x == y || (step != "full" && min(held[x], held[y]) >= small)) next
      root[max(x, y)] <- min(x, y)
      held[min(x, y)] <- held[x] + held[y]
    }
  }
  vapply(groups, find, 0L)
}

reference_numbers <- function(groups, previous, weight, next_label) {
  label <- rep(NA_integer_, length(groups))
  ids <- unique(groups[!is.na(groups)])
  if (length(ids) == 0) return(list(label = label, next_label = next_label))
  group <- match(groups, ids)
  number <- rep(NA_integer_, length(ids))
  both <- !is.na(group) & !is.na(previous)
  if (any(both)) {
    shared <- stats::aggregate(list(weight = weight[both]),
                               list(group = group[both], number = previous[both]),
                               sum)
    shared <- shared[order(-shared$weight, shared$number, shared$group), ]
    for (k in seq_len(nrow(shared))) {
      g <- shared$group[k]
      if (is.na(number[g]) && !shared$number[k] %in% number) {
        number[g] <- shared$number[k]
      }
    }
  }
  fresh <- which(is.na(number))
  number[fresh] <- next_label + seq_along(fresh) - 1L
  list(label = number[group], next_label = as.integer(next_label + length(fresh)))
}

# Weighted k-means as version 0.2.0 ran it in R, for the groups of
# kelpvane(macro = "kmeans"): the reference of the native k-means, which
# draws its starts as R does after set.seed(1).
reference_kmeans <- function(centers, weights, k, starts = 10L,
                             iterations = 100L) {
  n <- nrow(centers)
  if (k >= n) return(seq_len(n))
  old <- get0(".Random.seed", globalenv(), inherits = FALSE)
  on.exit(kelpvane:::restore_random_state(old))
  set.seed(1L)
  best <- NULL
  for (s in seq_len(starts)) {
    fit <- reference_lloyd(centers, weights,
                           reference_kmeanspp(centers, weights, k), iterations)
    if (is.null(best) || fit$cost < best$cost) best <- fit
  }
  best$group
}

reference_kmeanspp <- function(centers, weights, k) {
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
reference_lloyd <- function(centers, weights, means, iterations) {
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
