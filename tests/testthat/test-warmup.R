# The warm-up's points are a set: the model made of them does not depend on
# the order they came in, nor on how they were cut into calls.

warmup_sets <- function(seed) {
  set.seed(seed)
  blobs <- rbind(matrix(rnorm(120, sd = 0.3), ncol = 2),
                 matrix(rnorm(80, mean = 3, sd = 0.5), ncol = 2))
  # Repeated rows, and columns of units far apart.
  repeated <- blobs[c(1:60, 1:20, 61:100), ]
  wide <- cbind(blobs[, 1] * 1e4, blobs[, 2] * 1e-3, runif(nrow(blobs)))
  list(
    list(name = "blobs", x = blobs, args = list()),
    list(name = "repeated rows", x = repeated, args = list(lambda = 0.01, gap = 50)),
    list(name = "scaled", x = wide, args = list(scale = TRUE)),
    list(name = "radius given, scaled", x = wide, args = list(radius = 0.4, scale = TRUE)),
    # A whole warm-up: it ends, and the model goes on from there.
    list(name = "whole warm-up", x = matrix(runif(1000 * 3), ncol = 3), args = list())
  )
}

warmup_model <- function(x, args, rows) {
  m <- do.call(kelpvane, args)
  for (cut in split(rows, cumsum(seq_along(rows) %in% c(1, 7, 60)))) {
    update(m, x[cut, , drop = FALSE])
  }
  m
}

test_that("a small set fed in any order gives the same model", {
  for (seed in 1:3) {
    for (set in warmup_sets(seed)) {
      info <- paste(set$name, "seed", seed)
      first <- warmup_model(set$x, set$args, seq_len(nrow(set$x)))
      reference <- list(micro_clusters(first), macro_clusters(first), predict(first, set$x),
                        first$radius, first$centre)
      for (order in 1:3) {
        shuffled <- warmup_model(set$x, set$args, sample(nrow(set$x)))
        expect_identical(list(micro_clusters(shuffled), macro_clusters(shuffled),
                              predict(shuffled, set$x), shuffled$radius, shuffled$centre),
                         reference, info = paste(info, "order", order))
      }
    }
  }
  # After the warm-up, the points that follow step one by one as ever.
  x <- warmup_sets(4)[[5]]$x
  later <- matrix(runif(300 * 3), ncol = 3)
  a <- warmup_model(x, list(), seq_len(1000))
  b <- warmup_model(x, list(), rev(seq_len(1000)))
  update(a, later)
  update(b, later)
  expect_identical(model_state(a)[setdiff(names(model_state(a)), "buffer")],
                   model_state(b)[setdiff(names(model_state(b)), "buffer")])
})

test_that("the warm-up's points share the weight their ages give, or keep their own on stream times", {
  # Five points far apart: one micro-cluster each, opened in the order of
  # their coordinates.
  x <- cbind(c(0, 10, 20, 30, 40), c(4, 3, 2, 1, 0))
  times <- c(0, 100, 250, 250, 400)
  counting <- kelpvane(radius = NULL, lambda = 0.01)
  update(counting, x[c(3, 1, 5, 2, 4), ])
  expect_equal(micro_clusters(counting)$weight, rep(mean(2^(-0.01 * 0:4)), 5))
  expect_identical(micro_clusters(counting)$x1, x[, 1])
  # A scaled model given its radius buffers stream times to choose its scale.
  timed <- kelpvane(radius = 0.1, scale = TRUE, lambda = 0.01)
  update(timed, x, time = times)
  micro <- micro_clusters(timed)
  expect_equal(micro$weight, 2^(-0.01 * (400 - times)))
  expect_equal(micro$x1, x[, 1])
  # Points whose weight has faded to nothing add nothing, even together.
  faded <- kelpvane(radius = 0.1, scale = TRUE, lambda = 64, gap = 1000)
  update(faded, rbind(x[c(1, 1, 2), ], x[5, ]), time = c(0, 1, 2, 100))
  micro <- micro_clusters(faded)
  expect_identical(micro$weight, 1)
  expect_identical(micro$x1, x[5, 1])
  expect_identical(faded$seen, 4)
})
