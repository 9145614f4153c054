# Ten points on a strong center at the origin, then one that starts a weak
# center 1.2 away (radius 1): the mean weight is 5.5 and the weak one's 1 is
# below its default 0.2 share.
strong_and_weak <- rbind(matrix(0, 10, 2), c(1.2, 0))

test_that("predict() labels by the nearest strong micro-cluster within the radius", {
  m <- model_after(strong_and_weak, lambda = 0)
  expect_identical(micro_clusters(m)$macro, c(1L, NA))
  # 0.7 is nearer the weak center, but within the radius of the strong one;
  # 2.1 is within the radius of the weak one only, beyond the strong one's
  # reach of 2 radii.
  query <- rbind(c(0.7, 0), c(2.1, 0), c(NA, 0))
  expect_identical(predict(m, query), c(1L, NA, NA))
  expect_identical(predict(m, query, assign = "nearest"), c(1L, 1L, NA))
  expect_error(predict(m, query, assign = "all"), "`assign` must be one of",
               class = "kelpvane_bad_argument")
})

test_that("predict() labels one row at a time as it labels them together", {
  s <- simulate_stream(n = 3000, k = 3, noise = 0.1, seed = 4)
  m <- kelpvane(radius = 0.05)
  update(m, s[1:2000, 1:2], progress = FALSE)
  q <- as.matrix(s[2001:2300, 1:2])
  for (assign in assign_rules) {
    # Naming the columns takes the careful way; a single row the native one.
    together <- predict(m, q, assign = assign, columns = colnames(q))
    one_by_one <- vapply(seq_len(nrow(q)), function(i) {
      predict(m, q[i, , drop = FALSE], assign = assign)
    }, integer(1))
    expect_identical(one_by_one, together, info = assign)
  }
  # With the grouping kept, what the native way does not take still meets
  # the checks of R.
  for (assign in list("all", c("reach", "radius"), NA_character_, 1)) {
    expect_error(predict(m, q[1, , drop = FALSE], assign = assign),
                 "`assign` must be one of", class = "kelpvane_bad_argument")
  }
})

test_that("assign = \"reach\" labels as far as the spacing of the centers", {
  # Two strong centers 0.8 apart (radius 0.5), one macro-cluster: each
  # labels up to 2 * 0.5 + 0.8 from it.
  m <- kelpvane(radius = 0.5, lambda = 0, checkpoint = 1)
  update(m, rbind(matrix(0, 10, 2), matrix(c(0.8, 0), 10, 2, byrow = TRUE)))
  expect_identical(micro_clusters(m)$macro, c(1L, 1L))
  query <- rbind(c(-1, 0), c(0, 1.5), c(2.3, 0), c(-1.75, 0), c(-1.85, 0), c(0.4, 1.8),
                 c(NA, 1))
  expect_identical(predict(m, query), c(1L, 1L, 1L, 1L, NA, NA, NA))
  expect_identical(predict(m, query, assign = "radius"), rep(NA_integer_, 7))
  # Alone in its macro-cluster, a center reaches 2 radii.
  lone <- model_after(strong_and_weak, lambda = 0)
  expect_identical(predict(lone, rbind(c(-1.95, 0), c(-2.05, 0))), c(1L, NA))
})

test_that("assign = \"nearest\" sends every point to its nearest macro-cluster", {
  s <- simulate_stream(n = 3000, k = 3, noise = 0.1, seed = 2)
  m <- kelpvane(radius = 0.05)
  update(m, s[, 1:2])
  far <- rbind(c(5, 5), c(-5, -5))
  assigned <- predict(m, rbind(as.matrix(s[, 1:2]), far), assign = "nearest")
  expect_false(anyNA(assigned))
  within <- predict(m, s[, 1:2])
  expect_identical(assigned[seq_along(within)][!is.na(within)],
                   within[!is.na(within)])
  expect_error(predict(kelpvane(radius = 1), far, assign = "nearest"),
               class = "kelpvane_no_points")
})

# Two touching Gaussian blobs 3 apart with a thin line of points between
# them, shuffled: every micro-cluster along the line is related to the next.
bridged_blobs <- function(seed) {
  set.seed(seed)
  left <- matrix(rnorm(3000, sd = 0.5), ncol = 2)
  right <- sweep(matrix(rnorm(3000, sd = 0.5), ncol = 2), 2, c(3, 0), "+")
  bridge <- cbind(runif(150, 0, 3), rnorm(150, sd = 0.02))
  x <- rbind(left, right, bridge)
  label <- rep(c(1, 2, NA), c(1500, 1500, 150))
  order <- sample(nrow(x))
  list(x = x[order, ], label = label[order])
}

test_that("a thin bridge does not join two dense clusters, whatever the draw", {
  cases <- expand.grid(macro = c("density", "relations", "joined", "hierarchy",
                                 "mixture", "mixture_merged", "reach"),
                       seed = 1:5, stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    info <- paste(case$macro, case$seed)
    blobs <- bridged_blobs(case$seed)
    in_blob <- !is.na(blobs$label)
    m <- kelpvane(radius = 0.3, lambda = 0, macro = case$macro, alpha = 0)
    update(m, blobs$x)
    # The middle of the bridge is strong, so it could chain the two blobs.
    micro <- micro_clusters(m)
    middle <- micro$x1 > 1.2 & micro$x1 < 1.8 & abs(micro$x2) < 0.3
    expect_true(any(!is.na(micro$macro[middle])), info = info)
    expect_identical(
      length(unique(stats::na.omit(macro_clusters(m)$macro))), 2L, info = info
    )
    predicted <- predict(m, blobs$x[in_blob, ])
    expect_gt(adjusted_rand_index(predicted, blobs$label[in_blob]), 0.9)
  }
})

test_that("macro = \"mixture\" splits classes that density joins, and keeps one blob whole", {
  # In iris, versicolor and virginica overlap: density finds no valley
  # between them, a mixture of Gaussians tells them apart.
  x <- scale(iris[, 1:4])
  groups <- function(m) length(unique(stats::na.omit(macro_clusters(m)$macro)))
  for (seed in 1:3) {
    set.seed(seed)
    order <- sample(nrow(x))
    density <- kelpvane()
    update(density, x[order, ])
    expect_identical(groups(density), 2L, info = seed)
    mixture <- kelpvane(macro = "mixture")
    update(mixture, x[order, ])
    expect_identical(groups(mixture), 3L, info = seed)
    expect_gt(adjusted_rand_index(predict(mixture, x), iris$Species), 0.7)
    # Given k, the better mixture of the k-means and the density starts.
    given <- kelpvane(macro = "mixture", k = 3)
    update(given, x[order, ])
    expect_identical(groups(given), 3L, info = seed)
    expect_gt(adjusted_rand_index(predict(given, x), iris$Species), 0.7)
    # One Gaussian is one component, however many micro-clusters hold it.
    blob <- kelpvane(macro = "mixture", lambda = 0)
    update(blob, matrix(rnorm(8000), ncol = 2), progress = FALSE)
    expect_identical(groups(blob), 1L, info = seed)
  }
})

test_that("macro = \"mixture_merged\" keeps curved and elongated clusters whole, and splits overlapping classes", {
  # A mixture of Gaussians covers a moon or a diagonal band with several
  # components; their valleys are the mixture's own, so they join again.
  moons <- function(seed, n = 6000) {
    set.seed(seed)
    label <- sample.int(2, n, replace = TRUE)
    theta <- runif(n, 0, pi)
    x <- cbind(ifelse(label == 1, cos(theta), 1 - cos(theta)),
               ifelse(label == 1, sin(theta), 0.5 - sin(theta)))
    list(x = x + matrix(rnorm(2 * n, sd = 0.08), ncol = 2), label = label)
  }
  band <- function(seed, n = 4000) {
    set.seed(seed)
    along <- runif(n, 0, 4)
    across <- rnorm(n, sd = 0.1)
    list(x = cbind(along + across, along - across) / sqrt(2), label = rep(1, n))
  }
  groups <- function(m) length(unique(stats::na.omit(macro_clusters(m)$macro)))
  fitted <- function(s, ...) {
    m <- kelpvane(...)
    update(m, s$x, progress = FALSE)
    m
  }
  cases <- expand.grid(shape = c("moons", "band"), seed = 1:5, stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    info <- paste(cases$shape[i], cases$seed[i])
    s <- get(cases$shape[i])(cases$seed[i])
    k <- length(unique(s$label))
    expect_gt(groups(fitted(s, macro = "mixture")), k)
    for (given in list(NULL, k)) {
      merged <- fitted(s, macro = "mixture_merged", k = given)
      expect_identical(groups(merged), k, info = info)
      expect_gt(adjusted_rand_index(predict(merged, s$x), s$label), 0.95)
    }
  }
  # In iris, versicolor and virginica overlap without a valley that density
  # sees: the mixture's valley between them is the points' too, so they
  # stay apart in most row orders.
  x <- scale(iris[, 1:4])
  scores <- vapply(1:6, function(seed) {
    set.seed(seed)
    m <- fitted(list(x = x[sample(nrow(x)), ]), macro = "mixture_merged")
    adjusted_rand_index(predict(m, x), iris$Species)
  }, 0)
  expect_gt(stats::median(scores), 0.7)
  expect_gt(min(scores), 0.5)
})

test_that("macro = \"hierarchy\" gives clusters of unequal density one group each", {
  # sd 0.01, 0.03 and 0.1, 1 apart: the reach of the densest would split
  # the sparsest into many.
  centers <- rbind(c(0, 0), c(0, 1), c(1, 0))
  for (seed in 1:3) {
    set.seed(seed)
    label <- sample(3, 6000, replace = TRUE)
    x <- centers[label, ] + c(0.01, 0.03, 0.1)[label] * matrix(rnorm(12000), ncol = 2)
    m <- kelpvane(macro = "hierarchy")
    update(m, x, progress = FALSE)
    expect_identical(length(unique(stats::na.omit(macro_clusters(m)$macro))), 3L,
                     info = seed)
    predicted <- predict(m, x)
    labelled <- !is.na(predicted)
    expect_gt(mean(labelled), 0.8)
    expect_identical(adjusted_rand_index(predicted[labelled], label[labelled]), 1,
                     info = seed)
  }
})

test_that("macro = \"hierarchy\" gives a light micro-cluster between clusters to the nearer", {
  # Two patches of 3 x 3 heavy micro-clusters (radius 0.5) 4 apart, and one
  # light micro-cluster 0.8 from the left patch: too light to be a cluster
  # of its own, it joins the one its densest link leads to.
  patch <- as.matrix(expand.grid(c(0, 0.6, 1.2), c(0, 0.6, 1.2)))
  heavy <- rbind(patch, sweep(patch, 2, c(5.2, 0), "+"))
  x <- unname(rbind(heavy[rep(seq_len(nrow(heavy)), 10), ],
                    matrix(c(2, 0.6), 3, 2, byrow = TRUE)))
  m <- kelpvane(radius = 0.5, lambda = 0, macro = "hierarchy", checkpoint = nrow(x))
  update(m, x)
  micro <- micro_clusters(m)
  expect_false(anyNA(micro$macro))
  left <- micro$x1 < 2.5
  expect_identical(length(unique(micro$macro[left])), 1L)
  expect_identical(length(unique(micro$macro[!left])), 1L)
  expect_false(micro$macro[left][1] == micro$macro[!left][1])
})

test_that("overlapping classes in 8-D, one density peak for a wide kernel, are two groups", {
  # The classes overlap: 3.5 apart in each of two coordinates, with no valley
  # between them that a kernel of 1.5 radii would see.
  x <- overlapping_classes()
  m <- kelpvane()
  update(m, x$x, progress = FALSE)
  expect_identical(length(unique(stats::na.omit(macro_clusters(m)$macro))), 2L)
  expect_gt(adjusted_rand_index(predict(m, x$x), x$label), 0.9)
})

test_that("a lone micro-cluster near a cluster's edge joins it; a far one stands apart", {
  x <- square_edge_and_far()
  m <- kelpvane(radius = 0.2, lambda = 0, checkpoint = nrow(x))
  update(m, x)
  micro <- micro_clusters(m)
  expect_false(anyNA(micro$macro))
  far <- micro$x1 > 2
  edge <- micro$x1 > 1 & !far
  expect_identical(sum(edge), 1L)
  expect_identical(unique(micro$macro[!far]), micro$macro[edge])
  expect_false(micro$macro[far] %in% micro$macro[!far])
})

# Groups numbered 1, 2, ... in the order they first appear.
first_seen <- function(x) match(x, unique(x))

test_that("macro = \"joined\" never merges groups that no relation joins", {
  # Two rows of three heavy centers 0.6 apart (radius 0.5), each pair of
  # neighbours sharing two points halfway; the rows are 0.7 apart, less than
  # the 1.5 radii of the density kernel, and no point lies within the radius
  # of a center on both sides.
  left <- c(0, 0.6, 1.2)
  right <- left + 1.9
  x <- cbind(c(rep(c(left, right), each = 10),
               rep(c(left[-3], right[-3]) + 0.3, 2)), 0)
  expected <- list(density = rep(1L, 6), joined = rep(1:2, each = 3),
                   relations = rep(1:2, each = 3))
  for (macro in names(expected)) {
    m <- kelpvane(radius = 0.5, lambda = 0, macro = macro, checkpoint = nrow(x))
    update(m, x)
    expect_identical(first_seen(micro_clusters(m)$macro), expected[[macro]], info = macro)
  }
  # Given k, valleys never cross between the rows; k-means joins them.
  given_k <- list(rep(1L, 6), rep(1:2, each = 3))
  for (k in seq_along(given_k)) {
    m <- kelpvane(radius = 0.5, lambda = 0, macro = "joined", k = k, checkpoint = nrow(x))
    update(m, x)
    expect_identical(first_seen(micro_clusters(m)$macro), given_k[[k]], info = k)
  }
})

test_that("given more k than density finds, the groups are cut from its peaks", {
  # A long band and two small blobs 1.5 apart: density finds the band and
  # the blobs (each under 5% of the weight, so given k they join); k-means
  # would rather halve the band than part the blobs.
  set.seed(3)
  x <- rbind(cbind(runif(3000, 0, 10), rnorm(3000, sd = 0.1)),
             cbind(rnorm(150, 5, 0.1), rnorm(150, 3, 0.1)),
             cbind(rnorm(150, 6.5, 0.1), rnorm(150, 3, 0.1)))
  label <- rep(1:3, c(3000, 150, 150))
  order <- sample(nrow(x))
  m <- kelpvane(radius = 0.3, lambda = 0, k = 3)
  update(m, x[order, ])
  expect_identical(adjusted_rand_index(predict(m, x), label), 1)
})

test_that("given k, the micro-clusters form k groups", {
  s <- simulate_stream(n = 4000, k = 4, seed = 5)
  cases <- expand.grid(macro = c("density", "kmeans", "hierarchy", "reach"), k = c(2, 4),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    info <- paste(case$macro, case$k)
    m <- kelpvane(radius = 0.04, macro = case$macro, k = case$k)
    update(m, s[, 1:2])
    predicted <- predict(m, s[, 1:2], assign = "nearest")
    expect_length(unique(predicted), case$k)
    if (case$k == 4) {
      expect_gt(adjusted_rand_index(predicted, s$label), 0.95)
    }
    # The groups are the same at every reading and the session's random
    # numbers are left alone.
    set.seed(1)
    expected_next <- runif(1)
    set.seed(1)
    expect_identical(macro_clusters(m), macro_clusters(m), info = info)
    expect_identical(runif(1), expected_next, info = info)
  }
  # One blob holds fewer clusters than k: k-means cuts it.
  set.seed(4)
  m <- kelpvane(radius = 0.1, lambda = 0, macro = "hierarchy", k = 3)
  update(m, matrix(rnorm(4000), ncol = 2))
  expect_length(unique(micro_clusters(m)$macro), 3)
  # More groups wanted than there are strong micro-clusters: one each.
  few <- model_after(rbind(matrix(0, 5, 2), matrix(3, 5, 2)), lambda = 0,
                     k = 5, macro = "kmeans")
  expect_identical(micro_clusters(few)$macro, c(1L, 2L))
})

test_that("macro = \"reach\" keeps clusters of unequal density and many clusters apart, whatever the draw", {
  # Unequal densities (sd 0.01, 0.03 and 0.1, 1 apart): the sparse one may
  # split, but no group may join two. A lattice of 36 clusters 10 sd apart
  # at the local radius: the reach of each follows its own micro-clusters.
  unequal <- function() {
    label <- sample(3, 3000, replace = TRUE)
    centres <- rbind(c(0, 0), c(0, 1), c(1, 0))
    list(x = centres[label, ] + c(0.01, 0.03, 0.1)[label] * matrix(rnorm(6000), ncol = 2),
         label = label, radius = NULL)
  }
  lattice <- function() {
    label <- sample(36, 36 * 60, replace = TRUE)
    centres <- as.matrix(expand.grid(1:6, 1:6))
    list(x = centres[label, ] + 0.1 * matrix(rnorm(2 * length(label)), ncol = 2),
         label = label, radius = "local")
  }
  cases <- expand.grid(shape = c("unequal", "lattice"), seed = 1:3, stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    info <- paste(cases$shape[i], cases$seed[i])
    set.seed(cases$seed[i])
    s <- if (cases$shape[i] == "unequal") unequal() else lattice()
    m <- kelpvane(radius = s$radius, macro = "reach")
    update(m, s$x, progress = FALSE)
    found <- predict(m, s$x, assign = "nearest")
    counts <- table(found, s$label)
    expect_gte(sum(apply(counts, 1, max)) / sum(counts), 0.99, label = info)
    expect_lte(nrow(counts), ncol(counts) + 1, label = info)
  }
})
