points <- tight_clusters()[, 1:2]
lines <- readLines(csv_file(points))

# The rows kelpvane reads from `path`, chunk by chunk, bound together.
rows_read <- function(path, chunk_size = 3) {
  chunks <- list()
  kelpvane:::read_chunks(path, chunk_size, NULL, function(chunk, before) {
    chunks[[length(chunks) + 1]] <<- chunk
  })
  do.call(rbind, chunks)
}

test_that("a number is what read.csv() reads as one, with the same value", {
  accepted <- c("1", " 1 ", "\t-1\t", "+1", "1e5", "1E+05", "1e-5", "1e", "1e+",
                ".5", "5.", "-.5", "00012", "0x10", "0X1a", "-0x10", "0x1p3",
                "0x1P-2", "0x1.8p1", "0x.8", "0x1p", "0x1.2.3", "Inf", "-inf",
                "infinity", "NaN", "nan", "-NaN", "NA", " NA ", "", "  ",
                "1e500", "1e-400", "4.9e-324", "0x1p-1074", "0x1p1024",
                "123456789012345678901234567890", "0.1234567890123456789")
  refused <- c("--1", "+-1", ".", "+.e1", "0x", "0xg", "0x-1", "1x", "NAN",
               "-NA", "na", "NA1", "1d5", "1e5.5", "1.2.3", "TRUE", "1L",
               "1_000", "e3", "Inf1", "0b1")
  header <- "a,b"
  expected <- utils::read.csv(text = c(header, paste0(accepted, ",0")),
                              colClasses = "numeric")$a
  got <- rows_read(csv_file(lines = c(header, paste0(accepted, ",0"))))[, "a"]
  expect_identical(got, expected)
  # Quoted, a number reads as it does bare.
  quoted <- rows_read(csv_file(lines = c(header, paste0("\"", accepted, "\",0"))))
  expect_identical(quoted[, "a"], expected)
  for (field in refused) {
    expect_error(utils::read.csv(text = c(header, paste0(field, ",0")),
                                 colClasses = "numeric"), info = field)
    expect_error(rows_read(csv_file(lines = c(header, paste0(field, ",0")))),
                 "not a number in column `a`", class = "kelpvane_bad_line",
                 info = field)
  }
})

test_that("a blank inside a number makes it no number, though read.csv() reads one", {
  for (field in c("1 2", "+ 1", "0x 1", "1e 5", "1\t2")) {
    path <- csv_file(lines = c("a,b", "5,6", paste0(field, ",0")))
    expect_error(rows_read(path), "Line 3 of '.*' has a blank inside the number",
                 class = "kelpvane_bad_line", info = field)
  }
})

test_that("skipped lines leave the model of the good rows, listed and counted", {
  bad <- c(`5` = "0.5", `9` = "0.5,ERR", `10` = "0.5,1 2", `30` = "\"0.5,0.5",
           `31` = "0.5,0.5,0.5", `61` = "0x,1")
  faulty <- lines
  faulty[as.integer(names(bad))] <- bad
  good <- points[-(as.integer(names(bad)) - 1), ]
  path <- csv_file(lines = faulty)
  for (chunk_size in c(1, 4, 1000)) {
    m <- stream_model()
    expect_warning(update(m, path, chunk_size = chunk_size, skip_invalid = TRUE),
                   "Skipped 6 malformed lines", class = "kelpvane_skipped_lines")
    expect_identical(learnt(m)[c("seen", "micro")],
                     learnt(fed(good))[c("seen", "micro")], info = chunk_size)
    expect_equal(summary(m)$skipped, 6)
    expect_identical(skipped_lines(m), data.frame(
      line = as.double(names(bad)), field = c(NA, 2L, 2L, 1L, NA, 1L),
      reason = c("wrong number of fields", "not a number",
                 "a blank inside a number", "a quote not closed on its line",
                 "wrong number of fields", "not a number")
    ))
  }
  # The table is the last call's.
  update(m, points)
  expect_identical(nrow(skipped_lines(m)), 0L)
})

test_that("an open connection is left just after its malformed line", {
  faulty <- lines
  faulty[c(15, 40)] <- c("0.5,abc", "0.5")
  con <- file(csv_file(lines = faulty), "r")
  on.exit(close(con))
  m <- stream_model()
  expect_error(update(m, con, chunk_size = 10), "Line 15 of `x`.*left just after",
               class = "kelpvane_bad_line")
  expect_equal(m$seen, 13)
  expect_error(update(m, con, chunk_size = 10), "Line 26 of `x` has 1 field",
               class = "kelpvane_bad_line")
  update(m, con, chunk_size = 10)
  expect_identical(learnt(m), learnt(fed(points[-c(14, 39), ])))
})

test_that("an open connection stopped within a chunk is left after the rows taken", {
  # A missing value refuses its row; the rows of its chunk before it are
  # not taken either, so the next reading starts with that chunk.
  faulty <- lines
  faulty[25] <- "0.5,NA"
  con <- file(csv_file(lines = faulty), "r")
  on.exit(close(con))
  m <- stream_model()
  expect_error(
    withCallingHandlers(update(m, con, chunk_size = 10),
                        message = function(m) invokeRestart("muffleMessage")),
    "Row 24 of `x` has a missing", class = "kelpvane_bad_input"
  )
  expect_equal(m$seen, 20)
  update(m, con, chunk_size = 10, skip_invalid = TRUE)
  expect_identical(learnt(m)[c("seen", "micro")],
                   learnt(fed(points[-24, ]))[c("seen", "micro")])
  expect_equal(m$skipped, 1)
})

test_that("NUL bytes and invalid UTF-8 are refused by their line, or skipped", {
  text <- charToRaw(paste0(paste(lines[1:6], collapse = "\n"), "\n"))
  newlines <- which(text == charToRaw("\n"))
  cases <- list(
    "NUL byte" = list(as.raw(0), "Line 4 of `x` has a NUL byte"),
    "invalid UTF-8" = list(as.raw(0xff), "Line 4 of `x` has invalid UTF-8")
  )
  for (name in names(cases)) {
    # The byte goes into line 4, after its first character.
    bytes <- append(text, cases[[name]][[1]], after = newlines[3] + 1)
    path <- tempfile(fileext = ".csv")
    writeBin(bytes, path)
    m <- stream_model()
    expected <- sub("`x`", sprintf("'%s'", path), cases[[name]][[2]], fixed = TRUE)
    expect_error(update(m, path), expected, fixed = TRUE,
                 class = "kelpvane_bad_encoding", info = name)
    expect_equal(m$seen, 2, info = name)
    m <- stream_model()
    expect_warning(update(m, path, skip_invalid = TRUE), "Skipped 1",
                   class = "kelpvane_skipped_lines")
    expect_identical(skipped_lines(m)$line, 4, info = name)
    expect_identical(learnt(m)$micro, learnt(fed(points[c(1:2, 4:5), ]))$micro,
                     info = name)
  }
})

test_that("UTF-16 and UTF-32 files are decoded; connections to them refused", {
  text <- paste0("\ufeff", paste(lines, collapse = "\n"), "\n")
  for (encoding in c("UTF-16LE", "UTF-16BE", "UTF-32LE", "UTF-32BE")) {
    path <- tempfile(fileext = ".csv")
    writeBin(iconv(text, "UTF-8", encoding, toRaw = TRUE)[[1]], path)
    expect_identical(learnt(fed(path, chunk_size = 7)), learnt(fed(points)),
                     info = encoding)
    con <- file(path)
    expect_error(update(stream_model(), con), "encoding = \"UTF-16\"",
                 fixed = TRUE, class = "kelpvane_bad_encoding", info = encoding)
  }
})

test_that("a sensor file fed with columns = and skip_invalid = TRUE gives the model of its good rows", {
  table <- data.frame(
    when = format(as.POSIXct("2026-01-01", tz = "UTC") + seq_len(60)),
    station = "north, \"A\"", x1 = points$x1, note = c("ok", NA), x2 = points$x2
  )
  path <- tempfile(fileext = ".csv")
  utils::write.csv(table, path, row.names = FALSE)
  text <- readLines(path)
  bad <- c(8, 20, 33)
  text[bad] <- c("\"2026\",\"s\",0.5,\"ok\"", "\"2026\",\"s\",ERR,\"ok\",0.5",
                 "\"2026\",\"s\",0.5,\"ok\",\"0.5")
  writeLines(text, path)
  good <- utils::read.csv(text = text[-bad])
  m <- stream_model()
  expect_warning(update(m, path, columns = c("x1", "x2"), chunk_size = 7,
                        skip_invalid = TRUE),
                 "Skipped 3", class = "kelpvane_skipped_lines")
  expect_identical(learnt(m)$micro, learnt(fed(good[c("x1", "x2")]))$micro)
  expect_identical(skipped_lines(m)$line, as.double(bad))
})

test_that("skipped_lines() lists the first 1,000 skipped lines, all of them counted", {
  path <- csv_file(lines = c("x1,x2", rep("0.5", 1005), "0.5,0.5"))
  m <- stream_model()
  expect_warning(update(m, path, chunk_size = 300, skip_invalid = TRUE),
                 "Skipped 1,005 malformed lines", class = "kelpvane_skipped_lines")
  expect_identical(skipped_lines(m)$line, as.double(2:1001))
  expect_equal(c(m$seen, m$skipped), c(1, 1005))
})

test_that("the header reads as the tokenizer reads the lines", {
  path <- tempfile(fileext = ".csv")
  writeLines(c('" a, b " , "say ""hi""",plain ', "1,2,3", "4,x,6"), path)
  m <- kelpvane(radius = 1)
  expect_error(update(m, path), "column `say \"hi\"`: \"x\"", fixed = TRUE,
               class = "kelpvane_bad_line")
  expect_identical(m$coordinates, c(" a, b ", "say \"hi\"", "plain"))
  writeLines(c('"a,b', "1,2"), path)
  expect_error(update(kelpvane(radius = 1), path), "header line of '.*' has a quote not closed",
               class = "kelpvane_bad_line")
})
