test_that("input must be a numeric matrix or a data frame of numeric columns", {
  m <- kelpvane(radius = 1)
  s <- data.frame(x = 1:3, y = c(1, 2, 3), label = letters[1:3],
                  group = factor(1:3))
  expect_error(update(m, s), "Not numbers: \"label\" (character) and \"group\" (factor)",
               fixed = TRUE, class = "kelpvane_bad_input")
  expect_error(update(m, 1:3), "must be a numeric matrix or a data frame",
               class = "kelpvane_bad_input")
  expect_error(update(m, matrix(TRUE, 2, 2)), "must be a numeric matrix",
               class = "kelpvane_bad_input")
  expect_error(update(m, s[, integer()]), "`x` has no columns",
               class = "kelpvane_bad_input")
  expect_equal(m$seen, 0)
})

test_that("every kind of coordinate column is read as numbers or refused by name", {
  kinds <- list(
    "character" = letters[1:2], "factor" = factor(1:2),
    "Date" = as.Date("2026-01-01") + 0:1,
    "POSIXct" = as.POSIXct("2026-01-01", tz = "UTC") + 0:1,
    "difftime" = as.difftime(1:2, units = "secs"), "logical" = c(TRUE, FALSE),
    "complex" = 1:2 + 0i, "list" = I(list(1, 2))
  )
  m <- kelpvane(radius = 1)
  for (kind in names(kinds)) {
    x <- data.frame(a = 1:2)
    x$b <- kinds[[kind]]
    expect_error(update(m, x), sprintf("Not numbers: \"b\" (%s)", if (kind == "list") "AsIs" else kind),
                 fixed = TRUE, class = "kelpvane_bad_input", info = kind)
    # Beside the coordinates, the same column is no harm.
    expect_silent(update(kelpvane(radius = 1), x, columns = "a"))
  }
  expect_equal(m$seen, 0)
})

test_that("64-bit integers are read as the numbers they are, unless a double cannot hold them", {
  skip_if_not_installed("bit64")
  big <- bit64::as.integer64(c("1", "5000000000", "-9007199254740992", NA))
  m <- kelpvane(radius = 1)
  update(m, data.frame(a = big, b = 1), skip_invalid = TRUE)
  expect_equal(micro_clusters(m)$a, c(1, 5e9, -2^53))
  expect_equal(m$skipped, 1)
  inexact <- data.frame(a = bit64::as.integer64(c("3", "9007199254740993")), b = 1)
  error <- expect_error(update(m, inexact),
                        "Row 2 of `x` has a 64-bit integer in column a that no double holds exactly: 9007199254740993",
                        fixed = TRUE, class = "kelpvane_lost_precision")
  expect_s3_class(error, "kelpvane_bad_input")
  expect_equal(m$seen, 3)
})

test_that("the first point fixes the dimension and the coordinate names", {
  m <- kelpvane(radius = 1)
  update(m, data.frame(east = 1, north = 2))
  expect_named(micro_clusters(m), c("id", "east", "north", "weight", "macro"))
  expect_error(update(m, matrix(1:3, 1)),
               "`x` has 3 columns, but the model has dimension 2",
               class = "kelpvane_bad_input")
  expect_error(predict(m, matrix(1, 1)), "`newdata` has 1 column, but",
               class = "kelpvane_bad_input")
  unnamed <- model_after(matrix(1:4, 2))
  expect_named(micro_clusters(unnamed), c("id", "x1", "x2", "weight", "macro"))
})

test_that("a matrix and a data frame of the same points give the same model", {
  points <- matrix(c(0, 0.3, 5, 5.2, 0.1, 0, 5, 4.9), ncol = 2)
  from_frame <- model_after(as.data.frame(points))
  from_matrix <- model_after(points)
  expect_identical(from_frame$coordinates, c("V1", "V2"))
  without_names <- function(m) within(model_state(m), coordinates <- NULL)
  expect_identical(without_names(from_matrix), without_names(from_frame))
})

test_that("rows with missing or infinite values are refused before anything changes", {
  m <- model_after(matrix(c(0, 1), 1))
  before <- model_state(m)
  cases <- list(
    "NA" = list(rbind(c(1, 1), c(NA, 2), c(Inf, 0)), "Row 2 of `x` has a missing or infinite value"),
    "NaN" = list(rbind(c(1, 1), c(2, 2), c(0, NaN)), "Row 3 of `x` has a missing or infinite value"),
    "-Inf" = list(rbind(c(-Inf, 1)), "Row 1 of `x` has a missing or infinite value"),
    "too far" = list(rbind(c(1, 1), c(1e300, 0)), "Row 2 of `x` has a value so far from the model's first point"),
    # The first row with a problem, whichever column holds it, and a missing
    # value named before a far one in the same row.
    "later column" = list(rbind(c(1, 1), c(1, NA), c(NA, 1)), "Row 2 of `x` has a missing or infinite value in column `x2`"),
    "far and missing" = list(rbind(c(1, 1), c(1e300, 2), c(NaN, 1)), "Row 2 of `x` has a value so far"),
    "missing and far" = list(rbind(c(1, 1), c(1e300, NA)), "Row 2 of `x` has a missing or infinite value in column `x2`")
  )
  for (name in names(cases)) {
    expect_error(update(m, cases[[name]][[1]]), cases[[name]][[2]],
                 fixed = TRUE, class = "kelpvane_bad_input", info = name)
  }
  expect_identical(model_state(m), before)
})

test_that("skip_invalid skips such rows and counts them", {
  points <- rbind(c(0, 0), c(NA, 1), c(5, 5), c(Inf, 2), c(0.2, 0))
  skipping <- kelpvane(radius = 1)
  update(skipping, points[1:3, ], skip_invalid = TRUE)
  update(skipping, points[4:5, ], skip_invalid = TRUE)
  expect_error(update(skipping, points), "Row 2")
  update(skipping, matrix(NA_real_, 1, 2), skip_invalid = TRUE)
  clean <- model_after(points[c(1, 3, 5), ])
  expect_equal(skipping$seen, 3)
  expect_equal(summary(skipping)$skipped, 3)
  expect_output(print(skipping), "3 points seen (3 skipped)", fixed = TRUE)
  expect_equal(micro_clusters(skipping), micro_clusters(clean))
})

test_that("update() returns the model invisibly and prints nothing", {
  m <- kelpvane(radius = 1)
  expect_silent(result <- withVisible(update(m, matrix(runif(2e4), ncol = 2))))
  expect_false(result$visible)
  expect_identical(result$value, m)
  expect_error(update(m, matrix(1, 1, 2), progress = NA), "`progress` must be TRUE or FALSE")
})
