# Stream times as users hold them: every form gives the model of the same
# times as numbers, or is refused naming what is wrong.

time_stream <- function(n = 1500) {
  s <- simulate_stream(n = n, k = 3, drift = 0.001, seed = 4)
  # Binary fractions, which a CSV file holds exactly.
  s$x1 <- round(s$x1 * 1024) / 1024
  s$x2 <- round(s$x2 * 1024) / 1024
  # Whole days apart at times, so that dates can stand for them too.
  s$day <- as.Date("2024-03-01") + cumsum(c(0, rbinom(n - 1, 1, 0.3)))
  s$seconds <- as.double(s$day) * 86400
  s$posix <- as.POSIXct(s$seconds, origin = "1970-01-01", tz = "UTC")
  s
}

timed_model <- function() {
  kelpvane(radius = 0.1, lambda = fading_rate("3 days"), gap = 3 * 86400)
}

csv_of <- function(frame) {
  path <- tempfile(fileext = ".csv")
  utils::write.csv(frame, path, row.names = FALSE)
  path
}

test_that("every form of stream time gives the model of the same times as numbers", {
  s <- time_stream()
  xy <- c("x1", "x2")
  reference <- timed_model()
  update(reference, s[xy], time = s$seconds)
  iso <- format(s$posix, "%Y-%m-%dT%H:%M:%SZ")
  # The same instants two hours ahead of UTC.
  shifted <- format(s$posix + 7200, "%Y-%m-%dT%H:%M:%S+02:00")
  with_db <- function(frame, query, feed = function(m, res) {
    update(m, res, columns = xy, time = "t", chunk_size = 400)
  }) {
    function(m) {
      skip_if_not_installed("RSQLite")
      db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
      on.exit(DBI::dbDisconnect(db))
      DBI::dbWriteTable(db, "s", frame)
      res <- DBI::dbSendQuery(db, query)
      on.exit(DBI::dbClearResult(res), add = TRUE, after = FALSE)
      feed(m, res)
    }
  }
  cases <- list(
    "POSIXct vector" = function(m) update(m, s[xy], time = s$posix),
    "Date vector" = function(m) update(m, s[xy], time = s$day),
    "POSIXct column" = function(m) update(m, s[c(xy, "posix")], time = "posix"),
    "Date column" = function(m) update(m, s, columns = xy, time = "day"),
    "ISO text column" = function(m) update(m, data.frame(s[xy], t = iso), time = "t"),
    "tibble" = function(m) {
      skip_if_not_installed("tibble")
      update(m, tibble::as_tibble(s), columns = xy, time = "posix")
    },
    "data.table" = function(m) {
      skip_if_not_installed("data.table")
      update(m, data.table::as.data.table(s), columns = xy, time = "posix")
    },
    "CSV of seconds" = function(m) {
      update(m, csv_of(data.frame(t = s$seconds, s[xy])), time = "t",
             chunk_size = 400)
    },
    "CSV of ISO stamps" = function(m) {
      update(m, csv_of(data.frame(t = iso, station = "a", s[xy])), columns = xy,
             time = "t", chunk_size = 400)
    },
    "CSV of stamps with offsets" = function(m) {
      update(m, csv_of(data.frame(t = shifted, s[xy])), time = "t")
    },
    "CSV of dates" = function(m) {
      update(m, csv_of(data.frame(s[xy], t = format(s$day))), time = "t")
    },
    "query of stamps" = with_db(data.frame(t = format(s$posix, "%Y-%m-%d %H:%M:%S"), s[xy]),
                                "SELECT t, x1, x2 FROM s"),
    "query of seconds" = with_db(data.frame(t = s$seconds, s[xy]), "SELECT * FROM s"),
    "evaluate_stream() on a CSV file" = function(m) {
      evaluate_stream(m, csv_of(data.frame(t = iso, s[c(xy, "label")])),
                      labels = "label", window = 500, time = "t")
    },
    "evaluate_stream() on a query" = with_db(
      data.frame(t = iso, s[c(xy, "label")]), "SELECT * FROM s",
      function(m, res) evaluate_stream(m, res, labels = "label", window = 500, time = "t")
    ),
    "evaluate_stream() with a vector" = function(m) {
      evaluate_stream(m, s[c(xy, "label")], labels = "label", window = 500,
                      time = s$posix)
    }
  )
  for (name in names(cases)) {
    m <- timed_model()
    cases[[name]](m)
    expect_identical(micro_clusters(m), micro_clusters(reference), label = name)
    expect_identical(m$clock, reference$clock, label = name)
  }
  # A scaled model reads the same clock.
  scaled <- function() {
    kelpvane(radius = 0.5, scale = TRUE, lambda = fading_rate("3 days"), gap = 3 * 86400)
  }
  by_numbers <- scaled()
  update(by_numbers, s[xy], time = s$seconds)
  by_stamps <- scaled()
  update(by_stamps, csv_of(data.frame(t = iso, s[xy])), time = "t", chunk_size = 400)
  expect_identical(micro_clusters(by_stamps), micro_clusters(by_numbers))
})

test_that("times that cannot be a clock are refused, naming the problem", {
  s <- time_stream(20)
  xy <- c("x1", "x2")
  iso <- format(s$posix, "%Y-%m-%dT%H:%M:%SZ")
  bad_stamp <- replace(iso, 3, "2024-02-30T00:00:00Z")
  back <- replace(s$seconds, 8, s$seconds[7] - 1)
  bad <- "kelpvane_bad_time"
  cases <- list(
    list(kelpvane(), s[xy], s$posix, "needs a model with a radius", bad),
    list(timed_model(), data.frame(s[xy], t = factor(iso)), "t", "It is a factor", bad),
    list(timed_model(), data.frame(s[xy], t = bad_stamp), "t", "Row 3 has \"2024-02-30", bad),
    list(timed_model(), s[xy], bad_stamp, "Row 3 has", bad),
    list(timed_model(), s[xy], back, "row 7 has time", bad),
    list(timed_model(), s, "seconds", "which `columns` lists too", bad,
         c(xy, "seconds")),
    list(timed_model(), csv_of(data.frame(t = bad_stamp, s[xy])), "t",
         "has a value in column `t` that is neither a number nor an ISO 8601 time",
         "kelpvane_bad_line")
  )
  for (case in cases) {
    expect_error(update(case[[1]], case[[2]], columns = case[6][[1]], time = case[[3]]),
                 case[[4]], fixed = TRUE, class = case[[5]])
  }
})

test_that("fit_shards() takes date-times, and its shards fade on the stream's clock", {
  skip_if_not_installed("future")
  skip_if_not_installed("tibble")
  s <- time_stream()
  xy <- c("x1", "x2")
  reference <- timed_model()
  update(reference, s[xy], time = s$seconds)
  merged <- fit_shards(list(tibble::as_tibble(s)), timed_model(), time = "posix",
                       columns = xy)
  expect_equal(micro_clusters(merged)[c(xy, "weight")],
               micro_clusters(reference)[c(xy, "weight")], ignore_attr = TRUE)
  expect_identical(merged$clock, reference$clock)
})

test_that("with skip_invalid a CSV stream's kept rows keep their times", {
  s <- time_stream(300)
  iso <- format(s$posix, "%Y-%m-%dT%H:%M:%SZ")
  frame <- data.frame(t = iso, x1 = s$x1, x2 = s$x2)
  path <- csv_of(frame)
  lines <- readLines(path)
  # Line 11 a stamp that is no time, line 31 a coordinate that is no number:
  # malformed lines; line 21 an empty time, a row the model skips too.
  lines[11] <- sub("^\"[^\"]*\"", "\"2024-13-01T00:00:00Z\"", lines[11])
  lines[21] <- sub("^\"[^\"]*\"", "", lines[21])
  lines[31] <- sub(",[^,]*$", ",oops", lines[31])
  writeLines(lines, path)
  m <- timed_model()
  expect_warning(update(m, path, time = "t", skip_invalid = TRUE, chunk_size = 50),
                 "Skipped 3 lines of `x`: 2 malformed, 1 with a missing value")
  kept <- setdiff(seq_len(300), c(10, 20, 30))
  reference <- timed_model()
  update(reference, s[kept, c("x1", "x2")], time = s$seconds[kept])
  expect_identical(micro_clusters(m), micro_clusters(reference))
  expect_identical(skipped_lines(m)$line, c(11, 21, 31))
  expect_identical(skipped_lines(m)$reason, c("not a time", "a missing value", "not a number"))
  expect_identical(summary(m)$skipped, 3)
})

test_that("ISO 8601 stamps read as R reads them, and nothing else reads as one", {
  read <- function(x) .Call(kelpvane:::C_ParseTimestamps, x)
  utc <- function(x, format) as.double(as.POSIXct(x, tz = "UTC", format = format))
  good <- c("2024-03-01", "2024-03-01T12:30", "2024-03-01 12:30:05",
            "2024-02-29T23:59:59.25Z", " 2000-01-01T00:00:00+01:00 ",
            "1999-12-31T18:00:00-0500", "2024-03-01T12:00+05", "1970-01-01T00:00:00,5Z")
  expected <- c(utc("2024-03-01", "%Y-%m-%d"), utc("2024-03-01 12:30", "%Y-%m-%d %H:%M"),
                utc("2024-03-01 12:30:05", "%Y-%m-%d %H:%M:%S"),
                utc("2024-02-29 23:59:59", "%Y-%m-%d %H:%M:%S") + 0.25,
                utc("1999-12-31 23:00:00", "%Y-%m-%d %H:%M:%S"),
                utc("1999-12-31 23:00:00", "%Y-%m-%d %H:%M:%S"),
                utc("2024-03-01 07:00", "%Y-%m-%d %H:%M"), 0.5)
  expect_identical(read(good), expected)
  bad <- c("2023-02-29", "2024-04-31", "2024-03-01T24:00", "2024-3-1", "2024-03-01T12",
           "2024-03-01T12:60", "2024-03-01T12:30:05.", "2024-03-01T12:30Zx",
           "2024-03-01T12:30+5", "20240301", "1.5", "", NA)
  expect_identical(read(bad), rep(NA_real_, length(bad)))
})

test_that("a half-life is given as a duration", {
  expect_identical(fading_rate("6 hours"), 1 / 21600)
  expect_identical(fading_rate(as.difftime(90, units = "mins")), 1 / 5400)
  expect_identical(fading_rate(800), 1 / 800)
  expect_identical(fading_rate(" 2 W"), 1 / (2 * 604800))
  for (bad in list("6 parsecs", "hours", -1, "0 s", c(1, 2))) {
    expect_error(fading_rate(bad), "must be a positive duration",
                 class = "kelpvane_bad_argument")
  }
})

test_that("evaluate_stream() windows by a span of time, the same from a file read in chunks", {
  s <- time_stream(2000)
  s$posix <- s$posix + seq_len(2000) * 37
  xy <- c("x1", "x2")
  settings <- function() kelpvane(radius = 0.1, lambda = fading_rate("1 day"), gap = 86400)
  in_memory <- evaluate_stream(settings(), s[c(xy, "label")], labels = "label",
                               window = "2 days", time = s$posix)
  span <- floor((as.double(s$posix) - as.double(s$posix[1])) / (2 * 86400))
  expect_equal(in_memory$seen, cumsum(as.vector(table(span))))
  path <- csv_of(data.frame(t = format(s$posix, "%Y-%m-%dT%H:%M:%SZ"), s[c(xy, "label")]))
  from_file <- evaluate_stream(settings(), path, labels = "label",
                               window = as.difftime(2, units = "days"), time = "t",
                               chunk_size = 150)
  expect_identical(unclass(from_file), unclass(in_memory))
  expect_error(evaluate_stream(settings(), s[xy], window = "2 days"),
               "no `time` is given", class = "kelpvane_bad_argument")
})
