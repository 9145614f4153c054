# Readers that never hang and never take in a value that is in no row.

test_that("a FIFO is read from its path without a probe that loses its data", {
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  fifo <- file.path(dir, "points")
  expect_identical(system2("mkfifo", fifo), 0L)
  data <- file.path(dir, "points.csv")
  utils::write.csv(data.frame(x1 = 1:50 / 50, x2 = 1:50 / 50), data, row.names = FALSE)
  script <- file.path(dir, "read.R")
  writeLines(c(
    "library(kelpvane)",
    sprintf("system2('sh', c('-c', shQuote('cat %s > %s')), wait = FALSE)", data, fifo),
    "m <- kelpvane(radius = 0.1)",
    sprintf("update(m, '%s')", fifo),
    "cat(m$seen)"
  ), script)
  # A reader that hangs is stopped by the time limit, and then prints nothing.
  out <- suppressWarnings(system2("timeout", c("60", file.path(R.home("bin"), "Rscript"), script),
                                  stdout = TRUE, stderr = FALSE))
  expect_identical(out, "50")
})

test_that("bit64 integer matrices are read as their numbers on both paths", {
  skip_if_not_installed("bit64")
  values <- c(1, 2, 30, 40, 5, 6)
  wide <- bit64::as.integer64(values)
  dim(wide) <- c(3, 2)
  plain <- matrix(values, 3, 2)
  m <- kelpvane(radius = 1)
  update(m, wide)
  update(m, wide[1, , drop = FALSE])
  reference <- kelpvane(radius = 1)
  update(reference, plain)
  update(reference, plain[1, , drop = FALSE])
  expect_identical(micro_clusters(m), micro_clusters(reference))
  expect_identical(predict(m, wide, assign = "nearest"),
                   predict(reference, plain, assign = "nearest"))
  expect_identical(predict(m, wide[2, , drop = FALSE], assign = "nearest"),
                   predict(reference, plain[2, , drop = FALSE], assign = "nearest"))
  huge <- bit64::as.integer64("9007199254740993")
  lost <- c(wide[1:2], huge, wide[4:6])
  dim(lost) <- c(3, 2)
  expect_error(update(kelpvane(radius = 1), lost), "Row 3 of `x` has a 64-bit integer in column 1",
               class = "kelpvane_lost_precision")
})

test_that("one-row date and duration matrices are refused on both paths", {
  m <- kelpvane(radius = 1)
  update(m, matrix(0, 1, 2))
  dates <- as.Date("2024-01-01") + 0:3
  durations <- as.difftime(1:4, units = "hours")
  for (x in list(dates, durations)) {
    for (rows in 1:2) {
      y <- x[seq_len(2 * rows)]
      dim(y) <- c(rows, 2)
      expect_error(update(m, y), sprintf("not a %s matrix", class(x)[1]),
                   class = "kelpvane_bad_input")
      expect_error(predict(m, y), sprintf("not a %s matrix", class(x)[1]),
                   class = "kelpvane_bad_input")
    }
  }
  expect_identical(m$seen, 1)
})

test_that("scale = TRUE on huge values keeps finite centres and spreads, or refuses them", {
  set.seed(5)
  for (values in list(rep(1e170, 1200), rep(c(0, 3e153), 600))) {
    m <- kelpvane(scale = TRUE)
    update(m, cbind(a = values, b = rnorm(1200)))
    centres <- micro_clusters(m)
    expect_true(all(is.finite(centres$a) & is.finite(centres$b) & is.finite(centres$weight)))
    # Each centre sits at one of the values, up to rounding.
    off <- pmin(abs(centres$a - min(values)), abs(centres$a - max(values)))
    expect_lte(max(off), 1e-9 * max(abs(values)))
  }
  # Squared distances past the largest double are refused, or skipped.
  extremes <- cbind(a = rep(c(-1.5e308, 1.5e308), 600), b = rnorm(1200))
  m <- kelpvane(scale = TRUE)
  expect_error(update(m, extremes), "Row 2 of `x` has a value so far",
               class = "kelpvane_bad_input")
  update(m, extremes, skip_invalid = TRUE)
  expect_true(all(is.finite(micro_clusters(m)$a)))
})

test_that("predict(assign = \"nearest\") labels far finite rows", {
  m <- kelpvane(radius = 0.5)
  update(m, cbind(x1 = c(0, 0.1, 50, 50.1), x2 = c(0, 0.1, 50, 50.1)))
  far <- rbind(c(1e200, 1e200), c(-1e300, -1e300), c(1.7e308, 1.7e308), c(-1e300, 1e300))
  # Their squared distances overflow; at their scale both clusters are
  # equally near, and the tie goes to the older micro-cluster.
  labels <- predict(m, far, assign = "nearest")
  expect_identical(labels, rep(predict(m, rbind(c(0, 0))), 4))
  expect_identical(predict(m, rbind(c(NaN, 1)), assign = "nearest"), NA_integer_)
})

test_that("text in a numeric column of a query is refused, not read as 0", {
  skip_if_not_installed("RSQLite")
  db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(db))
  DBI::dbExecute(db, "CREATE TABLE s (x1 REAL, x2 REAL)")
  DBI::dbExecute(db, "INSERT INTO s VALUES (1, 2), (3, 4), ('oops', 5), (6, 7)")
  for (chunk_size in c(1, 10)) {
    res <- DBI::dbSendQuery(db, "SELECT x1, x2 FROM s")
    m <- kelpvane(radius = 1)
    expect_error(update(m, res, chunk_size = chunk_size),
                 "Column x1 of `x` holds text among its numbers", class = "kelpvane_bad_input")
    DBI::dbClearResult(res)
    expect_false(0 %in% micro_clusters(m)$x1)
  }
})

test_that("a label column of a CSV file is not taken for a coordinate", {
  path <- tempfile(fileext = ".csv")
  frame <- data.frame(x1 = 1:6 / 6, x2 = 1:6 / 6, label = factor(rep(c(3, 1), 3)))
  utils::write.csv(frame, path, row.names = FALSE)
  expect_warning(update(kelpvane(radius = 1), path),
                 "Column label of '.*' is quoted", class = "kelpvane_quoted_coordinates")
  m <- kelpvane(radius = 1)
  update(m, path, columns = c("x1", "x2"))
  expect_identical(m$seen, 6)
  # Labels that are all missing are written unquoted: the row names the column.
  frame$label <- NA
  utils::write.csv(frame, path, row.names = FALSE)
  expect_error(update(kelpvane(radius = 1), path),
               "Row 1 of `x` has a missing or infinite value in column `label`",
               class = "kelpvane_bad_input")
})

test_that("concatenated gzip files are read whole, each member's trailer checked", {
  dir <- withr::local_tempdir()
  member <- function(lines, name, newline = TRUE) {
    path <- file.path(dir, name)
    con <- gzfile(path, "wb")
    writeChar(paste0(paste(lines, collapse = "\n"), if (newline) "\n"), con, eos = NULL)
    close(con)
    readBin(path, "raw", file.size(path))
  }
  first <- member(c("x1,x2", "1,2", "3,4"), "a.gz")
  second <- member(c("5,6", "7,8"), "b.gz", newline = FALSE)
  both <- file.path(dir, "both.csv.gz")
  writeBin(c(first, second), both)
  m <- kelpvane(radius = 0.1)
  update(m, both)
  expect_identical(m$seen, 4)
  expect_identical(suppressWarnings(utils::read.csv(both)), data.frame(x1 = c(1L, 3L, 5L, 7L), x2 = c(2L, 4L, 6L, 8L)))
  # The first member's trailer damaged; the second's length cut.
  damaged <- first
  damaged[length(first) - 5] <- xor(damaged[length(first) - 5], as.raw(1))
  cases <- list(list(c(damaged, second), "corrupt (incorrect data check)", 2),
                list(c(first, second[-length(second)]), "stops before the end", 3))
  for (case in cases) {
    writeBin(case[[1]], both)
    m <- kelpvane(radius = 0.1)
    expect_error(update(m, both), case[[2]], fixed = TRUE,
                 class = "kelpvane_incomplete_stream")
    expect_identical(m$seen, case[[3]])
  }
})

test_that("a line longer than the bound is refused once that much of it is read", {
  path <- tempfile(fileext = ".csv")
  writeLines(c("x1,x2", "1,2", paste(rep("1", 2000), collapse = ",")), path)
  withr::local_options(kelpvane.longest_line = 1000)
  m <- kelpvane(radius = 0.1)
  expect_error(update(m, path), "Line 3 of .* is longer than 1,000 bytes",
               class = "kelpvane_long_line")
  expect_identical(m$seen, 1)
  # Lines end at a newline, a carriage return and a newline, or a carriage
  # return alone, as readLines() ends them.
  for (ending in c("", "\r", "\r\n")) {
    writeBin(charToRaw(paste0("x1,x2\r1,2\r\n3,4\r5,6\n7,8", ending)), path)
    m <- kelpvane(radius = 0.1)
    update(m, path)
    expect_identical(micro_clusters(m)$x1, c(1, 3, 5, 7), info = ending)
  }
})
