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

test_that("plot() draws a model and refuses one without points", {
  s <- simulate_stream(n = 2000, k = 2, d = 3, seed = 8)
  m <- kelpvane(radius = 0.1)
  update(m, s[, 1:3])
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file)
  expect_identical(plot(m, dims = c("x3", "x1"), data = s[, 1:3]), m)
  expect_error(plot(m, dims = c(1, 4)), "`dims` must name two")
  grDevices::dev.off()
  expect_gt(file.size(file), 0)
  expect_error(plot(kelpvane(radius = 1)), "seen no points")
})
