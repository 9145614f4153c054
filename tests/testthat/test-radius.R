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

test_that("the native radius rule is R's quantile of the pair distances, bit for bit", {
  set.seed(5)
  native_radius <- function(x) native("ChooseRadius", x)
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
    "faithful" = as.matrix(datasets::faithful)
  )
  for (name in names(cases)) {
    expect_identical(native_radius(cases[[name]]), reference_radius(cases[[name]]),
                     info = name)
  }
  expect_identical(native_radius(rbind(matrix(0, 20, 2), c(3, 4))), 5)
})

test_that("suggest_radius() refuses when no two usable rows differ", {
  cases <- list(
    "one row" = matrix(1, 1, 2),
    "repeated row" = matrix(1, 50, 2),
    "one usable row" = rbind(c(0, 0), c(NA, 1), c(Inf, 0))
  )
  for (name in names(cases)) {
    expect_error(suggest_radius(cases[[name]]), "at least 2 distinct rows",
                 class = "kelpvane_bad_input", info = name)
  }
})
