# Two centers 1.5 apart (radius 1), then a point between them that both
# absorb: each weighs 2 and their relation 1, half their mean weight.
between <- rbind(c(0, 0), c(1.5, 0), c(0.75, 0))

test_that("strong centers join when their relation reaches alpha of their mean weight", {
  # Both weigh the mean weight, so they are strong up to min_weight = 1.
  cases <- list(
    "joined" = list(list(min_weight = 1, alpha = 0.5), c(1L, 1L)),
    "alpha too high" = list(list(min_weight = 1, alpha = 0.6), c(1L, 2L)),
    "both weak" = list(list(min_weight = 1.25, alpha = 0.5), c(NA_integer_, NA_integer_))
  )
  for (name in names(cases)) {
    m <- do.call(model_after, c(list(between, lambda = 0, macro = "relations"),
                                cases[[name]][[1]]))
    micro <- micro_clusters(m)
    expect_equal(micro$weight, c(2, 2), info = name)
    expect_identical(micro$macro, cases[[name]][[2]], info = name)
    expected <- cases[[name]][[2]]
    expect_identical(macro_clusters(m)$macro, expected[!is.na(expected)],
                     info = name)
  }
})

test_that("found centers are pulled toward the point by their weights", {
  m <- model_after(between, lambda = 0)
  # Each moves to (w * c + x / 2) / (w + 1 / 2) with w = 1.
  expect_equal(micro_clusters(m)$x1, c(0.25, 1.25))
})

test_that("weights fade by 2^-lambda per point and faded centers are swept", {
  # Far apart points, each a new center; weights halve with every point.
  far <- cbind(10 * (0:5), 0)
  m <- model_after(far, lambda = 1, gap = 2)
  micro <- micro_clusters(m)
  # At the sweep after point 6 a center of one point 2 points ago weighs
  # 2^-2, the limit, and stays; older ones are gone.
  expect_equal(micro$x1, c(30, 40, 50))
  expect_equal(micro$weight, c(0.25, 0.5, 1))
  kept <- model_after(far, lambda = 0, gap = 2)
  expect_equal(micro_clusters(kept)$weight, rep(1, 6))
})

test_that("recent weights count the same points, fading four times as fast", {
  # One center; sweeps every 7 points move the reference in between.
  m <- model_after(matrix(0, 30, 2), lambda = 0.1, gap = 7)
  state <- micro_state(m)
  expect_equal(state$weight, sum(2^(-0.1 * (0:29))))
  expect_equal(state$recent_weight, sum(2^(-0.4 * (0:29))))
  expect_identical(micro_state(model_after(matrix(0, 30, 2), lambda = 0))$recent_weight, 30)
})

test_that("stale micro-clusters bridge no current ones; far from them they stay", {
  # A band from (0, 0) to (1, 0) and a cluster at (3, 3), then points only
  # at the two ends of the band. What is left of the band keeps most of its
  # weight but few points reach it any more.
  set.seed(1)
  before <- rbind(cbind(runif(1500), rnorm(1500, sd = 0.02)),
                  cbind(rnorm(300, 3, 0.03), rnorm(300, 3, 0.03)))[sample(1800), ]
  ends <- cbind(sample(c(0, 1), 600, TRUE) + rnorm(600, sd = 0.03),
                rnorm(600, sd = 0.02))
  m <- kelpvane(radius = 0.1, lambda = 0.002, gap = 1000, checkpoint = 600)
  update(m, before)
  expect_identical(predict(m, rbind(c(0, 0), c(1, 0)))[[1]],
                   predict(m, rbind(c(0, 0), c(1, 0)))[[2]])
  update(m, ends)
  micro <- micro_clusters(m)
  strong_by_weight <- micro$weight >= 0.2 * mean(micro$weight)
  expect_true(all(strong_by_weight))
  # The band's centers within 2 radii of those at the ends are left out, so
  # the ends part.
  band <- abs(micro$x2) < 0.1
  at_ends <- band & pmin(abs(micro$x1), abs(micro$x1 - 1)) < 0.1
  apart <- abs(outer(micro$x1, micro$x1[at_ends], `-`))
  next_to_ends <- band & !at_ends & apply(apart < 0.2, 1, any)
  expect_gt(sum(next_to_ends), 1)
  expect_true(all(is.na(micro$macro[next_to_ends])))
  labels <- predict(m, rbind(c(0, 0), c(1, 0), c(3, 3), c(0.5, 0)))
  expect_false(anyNA(labels))
  expect_identical(anyDuplicated(labels), 0L)
})

test_that("a stationary stream fed in any order keeps its micro-clusters current", {
  # Few rows over many micro-clusters, in a random order: many are not
  # revisited for hundreds of points, which says nothing of where the points
  # now fall. Votes of two parties, each of 16 against its party's line with
  # chance 0.12, and three blobs in 4-D.
  votes <- function(seed) {
    set.seed(seed)
    line <- rbind(rep(c(1, 0), 8), rep(c(0, 1), 8))
    abs(line[sample(2, 800, TRUE), ] - (matrix(runif(800 * 16), 800) < 0.12))
  }
  blobs <- function(seed) {
    set.seed(seed)
    matrix(rnorm(6000), ncol = 4) + 4 * diag(4)[sample(3, 1500, TRUE), ]
  }
  for (seed in 1:4) {
    for (shape in list(votes, blobs)) {
      m <- kelpvane()
      update(m, shape(seed), progress = FALSE)
      micro <- micro_clusters(m)
      strong_by_weight <- micro$weight >= 0.2 * mean(micro$weight)
      expect_identical(micro$id %in% macro_clusters(m, now = TRUE)$id, strong_by_weight,
                       info = seed)
    }
  }
})

test_that("relations follow their centers when faded ones are removed", {
  # An old center far away fades out while two related ones stay busy.
  busy <- do.call(rbind, rep(list(between), 20))
  m <- model_after(rbind(c(100, 0), busy), lambda = 0.2, gap = 10,
                   min_weight = 0.5, alpha = 0.1)
  micro <- micro_clusters(m)
  expect_equal(nrow(micro), 2)
  expect_true(all(micro$x1 < 2))
  expect_false(anyNA(micro$macro))
  expect_identical(micro$macro[[1]], micro$macro[[2]])
})

test_that("weights stay exact over many half-lives", {
  m <- kelpvane(radius = 1, lambda = 0.5, gap = 1e6)
  update(m, matrix(0, 5000, 2))
  # A center hit by every point levels off at 1 / (1 - 2^-lambda).
  expect_equal(micro_clusters(m)$weight, 1 / (1 - 2^-0.5))
  expect_true(all(is.finite(model_state(m)$weights)))
})

test_that("the same points in the same order give the same model", {
  s <- simulate_stream(n = 3000, k = 3, drift = 0.002, noise = 0.1, seed = 3)
  one <- kelpvane(radius = 0.08, lambda = 0.01, gap = 100)
  two <- kelpvane(radius = 0.08, lambda = 0.01, gap = 100)
  update(one, s[, 1:2])
  update(two, s[, 1:2])
  expect_identical(model_state(one), model_state(two))
})

test_that("a small well-separated stream is recovered", {
  s <- simulate_stream(n = 4000, k = 3, noise = 0.02, seed = 11)
  m <- kelpvane(radius = 0.08)
  update(m, s[1:3200, 1:2])
  expect_equal(nrow(summary(m)$macro[summary(m)$macro$weight > 50, ]), 3)
  last <- 3201:4000
  expect_gt(adjusted_rand_index(predict(m, s[last, 1:2]), s$label[last]), 0.9)
})

test_that("predict() takes the nearest center within the radius and changes nothing", {
  m <- model_after(between, lambda = 0, min_weight = 1, alpha = 0.6,
                   macro = "relations")
  before <- clustering_state(m)
  query <- rbind(c(0.2, 0), c(0.7, 0), c(0.76, 0), c(1.25, 0.99), c(1.25, 1),
                 c(NA, 0), c(-Inf, 0))
  # 0.76 is 0.51 from the first center and 0.49 from the second.
  expect_identical(predict(m, query, assign = "radius"),
                   c(1L, 1L, 2L, 2L, NA, NA, NA))
  # Just beyond the radius the reach still labels.
  expect_identical(predict(m, query)[5], 2L)
  expect_identical(clustering_state(m), before)
  weak <- model_after(between, lambda = 0, min_weight = 1.5)
  expect_identical(predict(weak, query[1:2, ]), c(NA_integer_, NA_integer_))
})

test_that("summary() and print() report the clusters", {
  m <- model_after(between, lambda = 0, min_weight = 1, alpha = 0.5)
  s <- summary(m)
  expect_equal(c(s$seen, s$micro_clusters, s$strong, s$weak, s$relations),
               c(3, 2, 2, 0, 1))
  expect_equal(s$macro$weight, 4)
  expect_equal(s$macro$x1, 0.75)
  expect_output(print(s), "macro-clusters: 1")
  expect_output(print(m), "micro-clusters: 2 (2 strong, 0 weak)", fixed = TRUE)
})
