stream <- tight_clusters()

test_that("each window is predicted by the model of the windows before it", {
  m <- stream_model()
  result <- evaluate_stream(m, stream, labels = "label", window = 20)
  expect_s3_class(result, c("kelpvane_evaluation", "data.frame"))
  # The first window meets an empty model; the tight clusters are found at
  # once and every later point is assigned to its own.
  expect_equal(as.data.frame(unclass(result))[!names(result) %in% c("validity", "events")], data.frame(
    seen = c(20, 40, 60), micro_clusters = 3L, strong = 3L,
    macro_clusters = 3L, unassigned = c(1, 0, 0), ari = c(0, 1, 1),
    purity = c(NA, 1, 1)
  ))
  # Three clusters far apart and each one tight.
  expect_true(all(result$validity > 0.8))
  expect_identical(learnt(m), learnt(fed(stream[, 1:2])))
})

test_that("labels by column or vector, from memory or a stream, give the same evaluation", {
  skip_if_not_installed("RSQLite")
  path <- csv_file(stream)
  db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(db))
  DBI::dbWriteTable(db, "stream", stream)
  reference <- evaluate_stream(stream_model(), stream, "label", window = 7)
  expect_equal(nrow(reference), 9)
  expect_equal(reference$seen[9], 60)
  res <- DBI::dbSendQuery(db, "SELECT * FROM stream")
  on.exit(DBI::dbClearResult(res), add = TRUE, after = FALSE)
  others <- list(
    "vector" = evaluate_stream(stream_model(), stream[, 1:2], stream$label, window = 7),
    "matrix" = evaluate_stream(stream_model(), data.matrix(stream), "label", window = 7),
    "CSV file" = evaluate_stream(stream_model(), path, "label", window = 7),
    "CSV file, vector" = evaluate_stream(stream_model(), csv_file(stream[, 1:2]),
                                         stream$label, window = 7),
    "database" = evaluate_stream(stream_model(), res, "label", window = 7)
  )
  for (name in names(others)) {
    expect_identical(others[[name]], reference, info = name)
  }

  unlabelled <- evaluate_stream(stream_model(), stream[, 1:2], window = 7)
  expect_identical(unlabelled, structure(reference[, 1:7], started_empty = TRUE))
})

test_that("skip_invalid = TRUE skips and lists the malformed lines of a stream", {
  text <- readLines(csv_file(stream))
  bad <- c(10, 25, 40)
  text[bad] <- c("0.5,ERR,1", "0.5,1", "\"0.5,0.5,1")
  m <- stream_model()
  expect_warning(
    result <- evaluate_stream(m, csv_file(lines = text), "label", window = 7,
                              skip_invalid = TRUE),
    "Skipped 3 malformed lines", class = "kelpvane_skipped_lines"
  )
  expect_identical(skipped_lines(m)$line, as.double(bad))
  expect_equal(m$skipped, 3)
  good <- stream[-(bad - 1), 1:2]
  expect_identical(learnt(m)$micro, learnt(fed(good))$micro)
  # Each window keeps its rows, a skipped line among them.
  expect_equal(result$seen, c(7, 13, 20, 26, 33, 39, 46, 53, 57))
})

test_that("a label column of text is read from memory, a CSV file or a database", {
  skip_if_not_installed("RSQLite")
  # Text labels, with a missing one for a noise point.
  named <- stream
  named$label <- c("north", "east", "west")[stream$label]
  named$label[5] <- NA
  db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(db))
  DBI::dbWriteTable(db, "named", named)
  res <- DBI::dbSendQuery(db, "SELECT * FROM named")
  on.exit(DBI::dbClearResult(res), add = TRUE, after = FALSE)
  reference <- evaluate_stream(stream_model(), named, "label", window = 7)
  expect_lt(reference$ari[1], 1)
  others <- list(
    "CSV file" = evaluate_stream(stream_model(), csv_file(named), "label", window = 7),
    "database" = evaluate_stream(stream_model(), res, "label", window = 7),
    "vector" = evaluate_stream(stream_model(), named[, 1:2], named$label, window = 7)
  )
  for (name in names(others)) {
    expect_identical(others[[name]], reference, info = name)
  }
  # Only the label column may hold text.
  named$x1 <- as.character(named$x1)
  named$x1[12] <- "high"
  path <- csv_file(named)
  expect_error(evaluate_stream(stream_model(), path, "label", window = 7),
               sprintf("Line 13 of '%s' has a value that is not a number in column `x1`", path),
               fixed = TRUE, class = "kelpvane_bad_input")
})

test_that("evaluate_stream() refuses what it cannot score", {
  m <- stream_model()
  cases <- list(
    list(quote(evaluate_stream(m, stream[, 1:2], labels = 1:3)),
         "`labels` must have one label per row of `x`; it has 3", "kelpvane_bad_argument"),
    list(quote(evaluate_stream(m, stream[, 1:2], labels = c(stream$label, 1))),
         "it has 61", "kelpvane_bad_argument"),
    list(quote(evaluate_stream(m, stream, labels = "truth")),
         "`x` has no column \"truth\" for `labels`", "kelpvane_bad_input"),
    list(quote(evaluate_stream(m, stream, labels = list(1))),
         "`labels` must be NULL, a vector of labels", "kelpvane_bad_argument"),
    list(quote(evaluate_stream(m, stream, window = 0)),
         "`window` must be a positive whole number", "kelpvane_bad_argument"),
    list(quote(evaluate_stream(m, stream, assign = "near")),
         "`assign` must be one of \"reach\", \"radius\", or \"nearest\"", "kelpvane_bad_argument")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = case[[3]],
                 info = deparse(case[[1]]))
  }
  with_na <- stream
  with_na$x1[25] <- NA
  expect_error(evaluate_stream(m, with_na, "label", window = 10),
               "Rows 21 to 30 of `x` were refused", class = "kelpvane_bad_input")
  expect_equal(m$seen, 20)
  skipping <- evaluate_stream(stream_model(), with_na, "label", window = 10,
                              skip_invalid = TRUE)
  expect_equal(skipping$seen[6], 59)
})

test_that("predictions are made as `assign` says", {
  # A far point in the second window: labelled only by the nearest
  # micro-cluster, however far.
  far <- stream
  far[30, 1:2] <- c(5, 5)
  by_radius <- evaluate_stream(stream_model(), far, "label", window = 20)
  nearest <- evaluate_stream(stream_model(), far, "label", window = 20,
                             assign = "nearest")
  expect_equal(by_radius$unassigned, c(1, 0.05, 0))
  expect_equal(nearest$unassigned, c(1, 0, 0))
  expect_lt(by_radius$ari[2], 1)
})

test_that("an evaluation prints as a table, tidies and plots its measures", {
  result <- evaluate_stream(stream_model(), stream, "label", window = 20)
  expect_output(print(result), "3 windows, 60 points seen")
  # The first window, which meets an empty model, is left out of the means.
  expect_output(print(result),
                "mean over windows 2 to 3 (the first meets an empty model): ARI 1.000, purity 1.000, unassigned 0.0%",
                fixed = TRUE)
  expect_identical(tidy(result),
                   data.frame(window = 1:3, as.data.frame(unclass(result))))
  # A model that has seen points meets the first window as it does the rest.
  fed <- stream_model()
  update(fed, stream[, 1:2])
  expect_output(print(evaluate_stream(fed, stream, "label", window = 20)),
                "mean over all 3 windows: ARI", fixed = TRUE)
  one <- evaluate_stream(stream_model(), stream[1:10, ], "label", window = 20)
  expect_no_match(capture.output(print(one)), "mean over")
  empty <- evaluate_stream(stream_model(), csv_file(lines = "x1,x2,label"), "label")
  expect_equal(nrow(empty), 0)
  expect_named(empty, names(result))
  expect_output(print(empty), "0 windows, 0 points seen")
  path <- tempfile(fileext = ".png")
  grDevices::png(path)
  expect_identical(plot(result), result)
  grDevices::dev.off()
  expect_error(plot(empty), "no windows", class = "kelpvane_bad_argument")
})

test_that("each window counts the events its history confirmed, NA without a history", {
  # Two clusters, then a third from point 3,001 on.
  set.seed(3)
  centres <- rbind(c(0, 0), c(1, 0), c(0, 1))
  label <- c(sample(1:2, 3000, TRUE), sample(1:3, 3000, TRUE))
  x <- centres[label, ] + matrix(rnorm(12000, sd = 0.03), ncol = 2)
  m <- kelpvane(radius = 0.05, lambda = 0, checkpoint = 250)
  result <- evaluate_stream(m, x, window = 1000)
  expect_true(all(result$events >= 0 & result$events == trunc(result$events)))
  expect_equal(sum(result$events), nrow(cluster_events(m)))
  appeared <- cluster_events(m)
  expect_true(any(appeared$event == "appear" & appeared$time > 3000))
  expect_gt(sum(result$events[4:6]), 0)
  quiet <- evaluate_stream(kelpvane(radius = 0.05, history = FALSE), x, window = 1000)
  expect_true(all(is.na(quiet$events)))
})
