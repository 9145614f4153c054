snapshot <- function(m) .Call(kelpvane:::C_ModelSnapshot, kelpvane:::holder_of(m))

test_that("times 1, 2, 3, ... give the model that counts its points, bit for bit", {
  s <- simulate_stream(n = 3000, k = 3, drift = 0.001, seed = 1)[, 1:2]
  counted <- kelpvane(radius = 0.1, lambda = 0.01, gap = 50)
  update(counted, s)
  timed <- kelpvane(radius = 0.1, lambda = 0.01, gap = 50)
  update(timed, s[1:1000, ], time = 1:1000)
  update(timed, s[1001:3000, ], time = 1001:3000)
  a <- snapshot(counted)
  b <- snapshot(timed)
  expect_identical(b$stream_times, 1L)
  b$stream_times <- 0L
  expect_identical(b, a)
  expect_identical(timed$seen, 3000)
})

test_that("a model fades and sweeps by the stream's clock, whatever points it was fed", {
  # A cluster fed alone on its times fades as it does among the points of
  # another one far away: its centers, weights and relations are the same.
  s <- simulate_stream(n = 4000, k = 2, seed = 3)
  s$x1 <- s$x1 + 10 * as.integer(s$label)
  t <- cumsum(c(0, rexp(3999, 2)))
  mine <- s$label == 1
  whole <- kelpvane(radius = 0.08, lambda = 0.02, gap = 30)
  update(whole, s[, 1:2], time = t)
  alone <- kelpvane(radius = 0.08, lambda = 0.02, gap = 30)
  update(alone, s[mine, 1:2], time = t[mine])
  update(alone, matrix(numeric(), 0, 2), time = numeric())
  # Both read at the last time of the whole stream.
  ours <- micro_clusters(whole)
  ours <- ours[ours$x1 < 15, ]
  theirs <- micro_clusters(alone)
  expect_gt(nrow(theirs), 3)
  expect_equal(ours$x1, theirs$x1, tolerance = 1e-12)
  expect_equal(ours$weight * 2^(0.02 * (whole$clock - max(t[mine]))), theirs$weight,
               tolerance = 1e-9)
})

test_that("times come as a vector or a column, from memory or a file, and survive saving", {
  # Rounded, so that the file holds the numbers exactly.
  s <- round(simulate_stream(n = 600, k = 2, seed = 4)[, 1:2], 6)
  s$t <- seq(0.5, by = 0.5, length.out = 600)
  by_vector <- kelpvane(radius = 0.1, lambda = 0.05, gap = 20)
  update(by_vector, s[1:300, 1:2], time = s$t[1:300])
  path <- tempfile(fileext = ".csv")
  write.csv(s[1:300, ], path, row.names = FALSE)
  by_column <- kelpvane(radius = 0.1, lambda = 0.05, gap = 20)
  update(by_column, path, time = "t", chunk_size = 70)
  expect_identical(snapshot(by_column), snapshot(by_vector))
  expect_identical(by_column$coordinates, c("x1", "x2"))

  back <- unserialize(serialize(by_column, NULL))
  update(back, s[301:600, ], time = "t")
  update(by_vector, s[301:600, 1:2], time = s$t[301:600])
  expect_identical(snapshot(back), snapshot(by_vector))
  expect_identical(back$clock, 300)

  # A vector of times follows a file read in chunks; one too long is found
  # at its end.
  streamed <- kelpvane(radius = 0.1, lambda = 0.05, gap = 20)
  update(streamed, path, columns = c("x1", "x2"), time = s$t[1:300], chunk_size = 70)
  expect_identical(snapshot(streamed), snapshot(by_column))
  for (case in list(list(1:400, "has 400 elements, but `x` has 300 rows"),
                    list(1:100, "has 100 elements, but `x` has more rows"))) {
    expect_error(suppressMessages(update(kelpvane(radius = 0.1), path, columns = c("x1", "x2"),
                                         time = case[[1]], chunk_size = 70)),
                 case[[2]], class = "kelpvane_bad_time", fixed = TRUE)
  }
})

test_that("stream times are checked before any row is taken", {
  s <- matrix(runif(20), 10, 2, dimnames = list(NULL, c("x1", "x2")))
  timed <- kelpvane(radius = 0.1)
  update(timed, s, time = 1:10)
  counted <- kelpvane(radius = 0.1)
  update(counted, s)
  cases <- list(
    list(timed, s, NULL, "is missing"),
    list(timed, s[1, , drop = FALSE], NULL, "is missing"),
    list(counted, s, 11:20, "counts its points"),
    list(counted, s[1, , drop = FALSE], 11, "counts its points"),
    list(kelpvane(), s, 1:10, "needs a model with a radius"),
    list(timed, s, c(11:15, 14:18), "Row 6 of `x` has time 14"),
    list(timed, s, c(11:19, NA), "Row 10"),
    list(timed, s, 1:10, "Row 1 of `x` has time 1"),
    list(kelpvane(radius = 0.1), s, -1:8, "Row 1"),
    list(timed, s, 11:15, "has 5 elements, but `x` has 10 rows"),
    list(timed, s, 11:30, "has 20 elements, but `x` has 10 rows"),
    list(timed, s, "t", "names no column"),
    list(timed, s, list(1), "must be NULL, a vector of times"),
    list(timed, cbind(s, t = "x"), "t", "must hold numbers, date-times or ISO 8601 times")
  )
  for (case in cases) {
    before <- snapshot(case[[1]])
    expect_error(update(case[[1]], case[[2]], time = case[[3]]), case[[4]],
                 class = "kelpvane_bad_time", fixed = TRUE)
    expect_identical(snapshot(case[[1]]), before)
  }
})
