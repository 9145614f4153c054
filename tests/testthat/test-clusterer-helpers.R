test_that("adjusted_rand_index() matches known values", {
  cases <- list(
    "same partition, other names" = list(c(1, 1, 2, 2, 3), c("b", "b", "a", "a", "c"), 1),
    # Of 10 pairs, 4 are together in x, 2 in y and 1 in both; chance
    # expects 4 * 2 / 10 in both.
    "partial agreement" = list(c(1, 1, 1, 2, 2), c(1, 1, 2, 2, 3), (1 - 0.8) / (3 - 0.8)),
    "NA is a group of its own" = list(c(NA, NA, 1, 1), c(2, 2, 1, 1), 1),
    "one group against many" = list(c(1, 1, 1, 1), 1:4, 0),
    "both one group" = list(c(1, 1), c(2, 2), 1)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_equal(adjusted_rand_index(case[[1]], case[[2]]), case[[3]], info = name)
  }
  expect_error(adjusted_rand_index(1:3, 1:2), "same length")
})

test_that("adjusted_rand_index() agrees with the formula over the whole table", {
  dense <- function(x, y) {
    pairs <- function(n) n * (n - 1) / 2
    counts <- table(addNA(factor(x), ifany = TRUE), addNA(factor(y), ifany = TRUE))
    in_x <- sum(pairs(rowSums(counts)))
    in_y <- sum(pairs(colSums(counts)))
    expected <- in_x * in_y / pairs(length(x))
    (sum(pairs(counts)) - expected) / ((in_x + in_y) / 2 - expected)
  }
  set.seed(12)
  for (classes in c(2, 30, 400)) {
    x <- sample(c(NA, seq_len(classes)), 2000, replace = TRUE)
    # y agrees with x on about half the points.
    y <- ifelse(runif(2000) < 0.5, x, sample(classes, 2000, replace = TRUE))
    expect_equal(adjusted_rand_index(x, y), dense(x, y), info = classes)
    expect_equal(adjusted_rand_index(factor(x), as.character(y)), dense(x, y),
                 info = classes)
  }
})

test_that("simulate_stream() is reproducible and leaves the session's random numbers alone", {
  set.seed(99)
  expected_next <- runif(1)
  set.seed(99)
  a <- simulate_stream(n = 500, k = 3, d = 4, drift = 0.01, noise = 0.2, seed = 5)
  expect_identical(runif(1), expected_next)
  expect_identical(simulate_stream(n = 500, k = 3, d = 4, drift = 0.01, noise = 0.2, seed = 5), a)
  expect_named(a, c("x1", "x2", "x3", "x4", "label"))
  expect_setequal(unique(a$label), c(1:3, NA))
  noise <- a[is.na(a$label), 1:4]
  expect_true(all(noise >= 0 & noise <= 1))
  expect_error(simulate_stream(n = 10, noise = 2), "`noise` must be a number between 0 and 1")
})

