points <- tight_clusters()[, 1:2]
in_memory <- learnt(fed(points))

test_that("the fixture's model does not depend on how the stream is cut", {
  m <- stream_model()
  for (rows in split(seq_len(60), ceiling(seq_len(60) / 7))) {
    update(m, points[rows, ])
  }
  expect_identical(learnt(m), in_memory)
  expect_equal(nrow(in_memory$micro$centers), 3)
})

test_that("every kind of source gives the model of the same points in memory", {
  path <- csv_file(points)
  gz <- tempfile(fileext = ".csv.gz")
  con <- gzfile(gz, "w")
  writeLines(readLines(path), con)
  close(con)
  sources <- list(
    "path" = function() path,
    "gzip path" = function() gz,
    "file connection" = function() file(path),
    "gzfile connection" = function() gzfile(gz),
    "pipe" = function() pipe(paste("cat", shQuote(path))),
    "url" = function() url(paste0("file://", normalizePath(path)))
  )
  # The database case where its suggested packages are installed.
  if (requireNamespace("RSQLite", quietly = TRUE)) {
    db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    on.exit(DBI::dbDisconnect(db))
    DBI::dbWriteTable(db, "stream", tight_clusters())
    sources[["DBI result"]] <- function() DBI::dbSendQuery(db, "SELECT x1, x2 FROM stream")
  }
  connections <- open_connections()
  # Held, so that the garbage collector cannot close them either.
  made <- list()
  for (name in names(sources)) {
    for (chunk_size in c(1, 7, 1000)) {
      x <- sources[[name]]()
      made <- c(made, list(x))
      expect_identical(learnt(fed(x, chunk_size = chunk_size)), in_memory,
                       info = paste(name, chunk_size))
      if (inherits(x, "DBIResult")) {
        expect_true(DBI::dbHasCompleted(x))
        DBI::dbClearResult(x)
      }
    }
  }
  # Each connection update() opened, it closed.
  expect_equal(open_connections(), connections)
})

test_that("an open connection is read from where it stands and left open", {
  path <- csv_file(points)
  con <- file(path, "r")
  on.exit(close(con))
  header <- readLines(con, n = 1)
  first <- stream_model()
  start <- textConnection(c(header, readLines(con, n = 30)))
  update(first, start)
  close(start)
  expect_equal(first$seen, 30)
  # The rest of the open connection, given its header back.
  pushBack(header, con)
  update(first, con, chunk_size = 8)
  expect_true(isOpen(con))
  expect_identical(learnt(first), in_memory)
})

test_that("a socket streams its points as a file does", {
  path <- csv_file(points)
  # A port that is free, on this machine only.
  for (attempt in 1:5) {
    port <- 30000L + sample.int(20000, 1)
    server <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(server)) break
  }
  on.exit(close(server))
  # Another R process connects and writes the file to the socket.
  client <- sprintf(
    "con <- socketConnection('127.0.0.1', %d, blocking = TRUE, open = 'w'); writeLines(readLines('%s'), con); close(con)",
    port, path
  )
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(client)),
          wait = FALSE)
  con <- socketAccept(server, blocking = TRUE, open = "r", timeout = 30)
  on.exit(close(con), add = TRUE, after = FALSE)
  expect_identical(learnt(fed(con, chunk_size = 7)), in_memory)
  expect_true(isOpen(con))
})

test_that("CSV variants read as the same points", {
  plain <- readLines(csv_file(points))
  lines <- function(text, end = "\n") paste0(text, end, collapse = "")
  variants <- list(
    "quoted fields" = lines(c(plain[1], gsub("([-0-9.]+)", "\"\\1\"", plain[-1]))),
    "blank lines" = lines(append(plain, c("", ""), after = 20)),
    "spaces after commas" = lines(sub(",", ", ", plain)),
    "CRLF line ends" = lines(plain, "\r\n"),
    "no final newline" = paste(plain, collapse = "\n"),
    "byte-order mark" = paste0("\ufeff", lines(plain))
  )
  for (name in names(variants)) {
    path <- tempfile(fileext = ".csv")
    writeBin(charToRaw(variants[[name]]), path)
    expect_identical(learnt(fed(path, chunk_size = 9)), in_memory, info = name)
  }
})

test_that("a malformed line stops the reading at its line, keeping the rows before it", {
  lines <- readLines(csv_file(points))
  # Row 27 is line 28 of the file, in the third chunk of 10 rows.
  cases <- list(
    "extra field" = list("0.5,0.5,0.5", "Line 28 of `x` has 3 fields, but the header has 2"),
    "missing field" = list("0.5", "Line 28 of `x` has 1 field, but the header has 2"),
    "two rows on one line" = list("0.5,0.5,0.5,0.5", "Line 28 of `x` has 4 fields"),
    "not a number" = list("0.5,abc", "Line 28 of `x` has a value that is not a number in column `x2`: \"abc\""),
    "blank inside" = list("0.5,1 2", "Line 28 of `x` has a blank inside the number in column `x2`: \"1 2\""),
    "unclosed quote" = list("0.5,\"0.5", "Line 28 of `x` has a quote in column `x2` not closed on its line")
  )
  for (name in names(cases)) {
    faulty <- lines
    faulty[28] <- cases[[name]][[1]]
    m <- stream_model()
    path <- csv_file(lines = faulty)
    # Messages name the file read.
    expected <- sub("`x`", sprintf("'%s'", path), cases[[name]][[2]], fixed = TRUE)
    expect_error(update(m, path, chunk_size = 10),
                 expected, fixed = TRUE, class = "kelpvane_bad_line",
                 info = name)
    expect_identical(learnt(m), learnt(fed(points[1:26, ])), info = name)
  }
})

test_that("missing values in a stream are refused by their row over the stream, or skipped", {
  with_na <- points
  with_na[c(25, 41), 2] <- NA
  path <- csv_file(with_na)
  m <- stream_model()
  expect_error(update(m, path, chunk_size = 10),
               "Row 25 of `x` has a missing or infinite value",
               class = "kelpvane_bad_input")
  expect_equal(m$seen, 20)
  skipping <- fed(path, chunk_size = 10, skip_invalid = TRUE)
  expect_identical(learnt(skipping), learnt(fed(with_na, skip_invalid = TRUE)))
  expect_equal(summary(skipping)$skipped, 2)
})

test_that("an empty file reads nothing and a header alone fixes nothing", {
  empty <- csv_file(lines = character())
  header <- csv_file(lines = "x1,x2")
  for (path in c(empty, header)) {
    m <- stream_model()
    update(m, path)
    expect_equal(c(m$seen, kelpvane:::dimension(m)), c(0, 0))
  }
  # A header is still checked against the model.
  m <- fed(points)
  expect_error(update(m, csv_file(lines = "x1,x3")), "Missing: \"x2\"",
               class = "kelpvane_bad_columns")
  update(m, header)
  expect_identical(learnt(m), in_memory)
})

test_that("a database result is checked chunk by chunk", {
  skip_if_not_installed("RSQLite")
  db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(db))
  table <- points
  table$x2 <- as.character(table$x2)
  table$x2[25] <- "far"
  DBI::dbWriteTable(db, "stream", table)
  res <- DBI::dbSendQuery(db, "SELECT x1, CAST(x2 AS REAL) AS x2 FROM stream WHERE x2 <> 'far'")
  expect_identical(learnt(fed(res, chunk_size = 10)),
                   learnt(fed(points[-25, ])))
  DBI::dbClearResult(res)
  res <- DBI::dbSendQuery(db, "SELECT x1, x2 FROM stream")
  m <- stream_model()
  expect_error(update(m, res, chunk_size = 10),
               "Row 25 of `x` has a value that is not a number in column `x2`: \"far\"",
               fixed = TRUE, class = "kelpvane_bad_input")
  expect_equal(m$seen, 20)
  DBI::dbClearResult(res)
  # A chunk of NULLs is a chunk of missing values.
  res <- DBI::dbSendQuery(db, "SELECT x1, CASE WHEN rowid > 50 THEN NULL ELSE CAST(x2 AS REAL) END AS x2 FROM stream WHERE x2 <> 'far'")
  skipping <- fed(res, chunk_size = 10, skip_invalid = TRUE)
  expect_equal(c(skipping$seen, skipping$skipped), c(49, 10))
  DBI::dbClearResult(res)
  # An empty result still has its columns checked.
  res <- DBI::dbSendQuery(db, "SELECT x1 FROM stream WHERE 0")
  expect_error(update(fed(points), res), "Missing: \"x2\"",
               class = "kelpvane_bad_input")
  DBI::dbClearResult(res)
})

test_that("bad sources and chunk sizes are refused", {
  m <- stream_model()
  cases <- list(
    list(quote(update(m, tempfile())), "`x` names no file", "kelpvane_bad_input"),
    list(quote(update(m, tempdir())), "`x` names no file", "kelpvane_bad_input"),
    list(quote(update(m, c("a.csv", "b.csv"))), "must be a numeric matrix", "kelpvane_bad_input"),
    list(quote(update(m, points, chunk_size = 0)), "`chunk_size` must be a positive whole number, not 0", "kelpvane_bad_argument"),
    list(quote(update(m, points, chunk_size = 2.5)), "`chunk_size` must be a positive whole number", "kelpvane_bad_argument"),
    list(quote(update(m, points, chunk_size = "10")), "`chunk_size` must be a positive whole number", "kelpvane_bad_argument"),
    list(quote(update(m, points, chunksize = 10)), "must be empty", "rlib_error_dots_nonempty")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = case[[3]],
                 info = deparse(case[[1]]))
  }
  expect_equal(m$seen, 0)
})

# The rows a reading stopped by `error` kept: the first `error$rows` points,
# and nothing else.
expect_kept_rows <- function(m, error, info = NULL) {
  expect_equal(m$seen, error$rows, info = info)
  expect_identical(learnt(m), learnt(fed(points[seq_len(error$rows), ])),
                   info = info)
}

test_that("a stream that does not end cleanly is an error that keeps its complete rows", {
  lines <- readLines(csv_file(points))
  compressed <- function(kind) {
    path <- tempfile(fileext = ".csv")
    con <- kind(path, "w")
    writeLines(lines, con)
    close(con)
    readBin(path, "raw", file.size(path))
  }
  bytes <- compressed(gzfile)
  # The first `size` bytes of a compressed file.
  cut <- function(size, data = bytes) {
    path <- tempfile()
    writeBin(data[seq_len(size)], path)
    path
  }
  bz2 <- compressed(bzfile)
  xz <- compressed(xzfile)
  text <- paste0(paste(lines[1:31], collapse = "\n"), "\n", sub(".{3}$", "", lines[32]))
  producer <- function(status) {
    pipe(sprintf("printf '%%s' %s; %s", shQuote(text), status))
  }
  cases <- list(
    "gzip cut in its data" = list(function() cut(length(bytes) %/% 2), "its gzip data stops before the end of the stream"),
    "gzip cut in its trailer" = list(function() cut(length(bytes) - 3), "its gzip data stops before the end of the stream"),
    "gzip of its header only" = list(function() cut(12), "its gzip data stops"),
    "bzip2 cut" = list(function() cut(length(bz2) - 5, bz2), "its bzip2 data stops before the end of the stream"),
    "xz cut" = list(function() cut(length(xz) %/% 2, xz), "reading it failed"),
    "pipe that fails" = list(function() producer("exit 3"), "its command exited with status 3"),
    "pipe whose producer is killed" = list(function() producer("kill -9 $$"), "its command was stopped by signal 9")
  )
  connections <- open_connections()
  for (name in names(cases)) {
    m <- stream_model()
    error <- expect_error(update(m, cases[[name]][[1]](), chunk_size = 7),
                          cases[[name]][[2]], fixed = TRUE,
                          class = "kelpvane_incomplete_stream", info = name)
    expect_kept_rows(m, error, name)
  }
  # The half line a dying producer left is not a row; from one that
  # succeeded it is, as the last line of a file without its newline.
  expect_equal(error$rows, 30)
  expect_equal(fed(producer("exit 0"))$seen, 31)
  for (whole in list(bytes, bz2, xz)) {
    expect_identical(learnt(fed(cut(length(whole), whole), chunk_size = 7)),
                     in_memory)
  }
  expect_equal(open_connections(), connections)
})

test_that("a database that fails is an error that says how far the reading got", {
  skip_if_not_installed("RSQLite")
  db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(db))
  DBI::dbWriteTable(db, "stream", points)
  # abs() of the smallest integer overflows when SQLite reaches row 26.
  res <- DBI::dbSendQuery(db, "SELECT x1, CASE WHEN rowid > 25 THEN abs(-9223372036854775807 - 1) ELSE x2 END AS x2 FROM stream")
  on.exit(DBI::dbClearResult(res), add = TRUE, after = FALSE)
  m <- stream_model()
  error <- expect_error(update(m, res, chunk_size = 10),
                        "The database failed while `x` was read",
                        class = "kelpvane_database_error")
  expect_match(conditionMessage(error$parent), "integer overflow")
  expect_kept_rows(m, error)
  expect_equal(error$rows, 20)
})

test_that("columns = reads the coordinates of a file or a query, whatever the other columns hold", {
  skip_if_not_installed("bit64")
  skip_if_not_installed("RSQLite")
  table <- data.frame(when = format(as.POSIXct("2026-01-01", tz = "UTC") + seq_len(60)),
                      station = "north, \"A\"", id = bit64::as.integer64(seq_len(60)) * 1e10,
                      x2 = points$x2, note = c("ok", NA), x1 = points$x1)
  path <- tempfile(fileext = ".csv")
  utils::write.csv(table, path, row.names = FALSE)
  db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(db))
  DBI::dbWriteTable(db, "stream", table)
  for (chunk_size in c(7, 100)) {
    m <- stream_model()
    update(m, path, columns = c("x1", "x2"), chunk_size = chunk_size)
    expect_identical(learnt(m), in_memory, info = chunk_size)
    res <- DBI::dbSendQuery(db, "SELECT * FROM stream")
    m <- stream_model()
    update(m, res, columns = c("x1", "x2"), chunk_size = chunk_size)
    DBI::dbClearResult(res)
    expect_identical(learnt(m), in_memory, info = chunk_size)
    # Once the model has its coordinates, they are the default.
    update(m, path, chunk_size = chunk_size)
    expect_equal(m$seen, 120)
  }
  expect_error(update(stream_model(), path), "not a number in column `when`",
               class = "kelpvane_bad_input")
  # RSQLite gives 64-bit integers for INTEGER columns past 2^31.
  res <- DBI::dbSendQuery(db, "SELECT id AS x1, x2 FROM stream")
  m <- kelpvane(radius = 1)
  update(m, res, chunk_size = 7)
  DBI::dbClearResult(res)
  as_doubles <- kelpvane(radius = 1)
  update(as_doubles, data.frame(x1 = seq_len(60) * 1e10, x2 = points$x2))
  expect_identical(learnt(m), learnt(as_doubles))
  res <- DBI::dbSendQuery(db, "SELECT * FROM stream")
  on.exit(DBI::dbClearResult(res), add = TRUE, after = FALSE)
  expect_error(update(stream_model(), res, columns = c("x1", "y")), "Missing: \"y\"",
               class = "kelpvane_bad_columns")
})

test_that("an interrupted reading closes the connection it opened", {
  skip_on_os("windows")
  connections <- open_connections()
  m <- stream_model()
  # An endless stream, stopped by Ctrl-C from another process.
  stream <- pipe("echo x1,x2; yes 0.5,0.5")
  system(sprintf("(sleep 1; kill -INT %d)", Sys.getpid()), wait = FALSE)
  outcome <- tryCatch(
    withCallingHandlers(update(m, stream, chunk_size = 100),
                        message = function(m) invokeRestart("muffleMessage")),
    interrupt = function(i) "interrupted"
  )
  expect_identical(outcome, "interrupted")
  expect_gt(m$seen, 0)
  expect_equal(open_connections(), connections)
})

test_that("an interrupted reading of an open connection goes on from the rows taken", {
  skip_on_os("windows")
  set.seed(4)
  points <- data.frame(x1 = round(runif(1e5), 6), x2 = round(runif(1e5), 6))
  path <- csv_file(points)
  con <- file(path, "r")
  on.exit(close(con))
  m <- kelpvane(radius = 0.05)
  system(sprintf("(sleep 0.1; kill -INT %d)", Sys.getpid()), wait = FALSE)
  tryCatch(
    withCallingHandlers({
      update(m, con, chunk_size = 1000)
      # Not stopped yet: let the signal land here.
      until <- Sys.time() + 2
      while (Sys.time() < until) NULL
    }, message = function(m) invokeRestart("muffleMessage")),
    interrupt = function(i) NULL
  )
  update(m, con, chunk_size = 1000)
  whole <- kelpvane(radius = 0.05)
  update(whole, points)
  expect_identical(learnt(m), learnt(whole))
})
