test_that("suggest_radius() scales with the data and leaves out rows it cannot use", {
  s <- simulate_stream(n = 3000, k = 3, seed = 4)
  radius <- suggest_radius(s[, 1:2])
  expect_gt(radius, 0.005)
  expect_lt(radius, 0.2)
  expect_equal(suggest_radius(s[, 1:2] * 10), 10 * radius)
  with_bad_row <- rbind(c(NA, 1), as.matrix(s[, 1:2]))
  expect_equal(suggest_radius(with_bad_row), suggest_radius(with_bad_row[-1, ]))
  expect_warning(suggest_radius(s[, 1:2], centers = 50), class = "kelpvane_deprecated")
})

test_that("suggest_radius() gives about the same answer from 10 rows as from thousands", {
  set.seed(12)
  x <- matrix(rnorm(3000 * 6), ncol = 6)
  large <- suggest_radius(x)
  small <- vapply(0:19, function(i) suggest_radius(x[10 * i + 1:10, ]), 0)
  expect_gt(median(small) / large, 0.5)
  expect_lt(median(small) / large, 2)
  # The old covering rule shrank by a factor of ten or more on 51 rows.
  expect_gt(min(small) / large, 0.2)
})

test_that("the radius rule grows with the dimension", {
  set.seed(3)
  radius <- vapply(c(2, 8, 32), function(d) {
    suggest_radius(matrix(rnorm(500 * d), ncol = d))
  }, 0)
  expect_true(all(diff(radius) > 0))
})

test_that("the native radius rules are R's quantiles of the distances, bit for bit", {
  set.seed(5)
  dense_and_sparse <- rbind(matrix(rnorm(60, sd = 0.01), ncol = 3),
                            matrix(rnorm(60), ncol = 3) + rep(c(0, 10), each = 10))
  native_radius <- function(x, local = FALSE) native("ChooseRadius", x, local)
  cases <- list(
    "normal, 2-D" = matrix(rnorm(2000), ncol = 2),
    "normal, 30-D" = matrix(rnorm(200 * 30), ncol = 30),
    "few values, many ties" = matrix(as.double(sample(0:3, 600, TRUE)), ncol = 3),
    "far from zero" = matrix(runif(400) * 1e6 + 1e9, ncol = 2),
    "tiny" = matrix(round(rnorm(300), 1) * 1e-150, ncol = 3),
    "repeated rows" = rbind(matrix(0, 20, 2), c(3, 4)),
    "two rows" = rbind(c(0, 0), c(1, 1)),
    "one row" = matrix(1, 1, 2),
    "one repeated row" = matrix(1, 50, 2),
    "faithful" = as.matrix(datasets::faithful),
    "one dense cluster" = dense_and_sparse
  )
  for (name in names(cases)) {
    expect_identical(native_radius(cases[[name]]), reference_radius(cases[[name]]),
                     info = name)
    expect_identical(native_radius(cases[[name]], local = TRUE),
                     reference_local_radius(cases[[name]]), info = paste(name, "(local)"))
  }
  expect_identical(native_radius(rbind(matrix(0, 20, 2), c(3, 4))), 5)
  expect_error(suggest_radius(cases[[1]], rule = "knn"), class = "kelpvane_bad_argument")
})

test_that("one dense cluster does not choose a radius that fits it alone", {
  set.seed(7)
  # Six sparse blobs around one dense one that holds most of the close pairs.
  centres <- rbind(diag(3), -diag(3)) * 4
  sparse <- centres[rep(1:6, each = 20), ] + matrix(rnorm(360, sd = 0.3), ncol = 3)
  x <- rbind(matrix(rnorm(60, sd = 0.02), ncol = 3), sparse)
  distances <- as.matrix(stats::dist(x))[-(1:20), -(1:20)]
  with_neighbour <- function(radius) mean(rowSums(distances < radius) > 1)
  pairs <- stats::quantile(stats::dist(x), 0.02, names = FALSE, type = 1)
  expect_lt(with_neighbour(pairs), 0.1)
  expect_gt(with_neighbour(suggest_radius(x)), 0.4)
})

test_that("the local radius fits the clusters' spread however many clusters share the rows", {
  # As many points per cluster, 4 or 64 clusters far apart: a share of all
  # pairs spans clusters once they are many, a point's near neighbours do not.
  on_lattice <- function(side, seed) {
    set.seed(seed)
    centres <- as.matrix(expand.grid(seq_len(side), seq_len(side)))
    centres[rep(seq_len(nrow(centres)), each = 20), ] +
      matrix(rnorm(40 * side^2, sd = 0.1), ncol = 2)
  }
  for (seed in 1:3) {
    few <- suggest_radius(on_lattice(2, seed), sample = 5000, rule = "local")
    many <- suggest_radius(on_lattice(8, seed), sample = 5000, rule = "local")
    expect_lt(abs(log(many / few)), log(1.25), label = paste("seed", seed))
    expect_lt(many, 0.25, label = paste("seed", seed))
    expect_gt(suggest_radius(on_lattice(8, seed), sample = 5000), 2 * many)
  }
})

test_that("radius = \"local\" chooses the local radius of the warm-up, also after a save", {
  set.seed(3)
  centres <- as.matrix(expand.grid(1:8, 1:8))
  x <- centres[sample(64, 3000, replace = TRUE), ] + matrix(rnorm(6000, sd = 0.1), ncol = 2)
  whole <- kelpvane(radius = "local")
  update(whole, x)
  expect_identical(whole$radius, suggest_radius(x[1:1000, ], rule = "local"))
  expect_lt(whole$radius, suggest_radius(x[1:1000, ]) / 2)
  # Saved while it still buffers, it chooses by the same rule once full.
  part <- kelpvane(radius = "local")
  update(part, x[1:400, ])
  back <- saved_and_read(part)
  update(back, x[401:3000, ])
  expect_identical(model_state(back), model_state(whole))
})
