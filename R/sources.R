# Where update() and evaluate_stream() read their points from. A matrix or a
# data frame is handed over whole; a CSV file, a connection or a DBI result
# is read chunk_size rows at a time, so memory stays bounded by the chunk
# however long the stream. Each chunk goes to absorb_chunk(chunk, before),
# `before` being the number of rows read ahead of it; the number of rows
# read is returned. Only the `columns` named are read (NULL: every column),
# and those named in `as_is` may hold text (a stream's labels), which
# reaches absorb_chunk() as it is.
read_chunks <- function(x, chunk_size, columns, absorb_chunk,
                        call = sys.call(-1), as_is = character()) {
  force(call)
  check_chunk_size(chunk_size, call)
  if (inherits(x, "DBIResult")) {
    return(read_result(x, chunk_size, columns, absorb_chunk, call, as_is))
  }
  if (inherits(x, "connection")) {
    return(read_connection(x, chunk_size, columns, absorb_chunk, call,
                           as_is = as_is))
  }
  if (is.character(x) && length(x) == 1 && !is.na(x)) {
    if (!file.exists(x) || dir.exists(x)) {
      cli::cli_abort("{.arg x} names no file: {.file {x}}.",
                     class = "kelpvane_bad_input", call = call)
    }
    # file() reads gzip, bzip2 and xz files as well. The text is taken as
    # UTF-8 by marking it, not by re-encoding every line, which costs a
    # third of the reading.
    return(read_connection(file(x), chunk_size, columns, absorb_chunk, call,
                           encoding = "UTF-8", owned = TRUE, as_is = as_is))
  }
  # Anything else is points in memory, which absorb_chunk() checks.
  absorb_chunk(x, 0)
  NROW(x)
}

check_chunk_size <- function(chunk_size, call) {
  valid <- is.numeric(chunk_size) && length(chunk_size) == 1 &&
    !is.na(chunk_size) && chunk_size >= 1 && chunk_size == trunc(chunk_size) &&
    chunk_size < 2^31
  if (!valid) {
    cli::cli_abort(
      "{.arg chunk_size} must be a positive whole number, not {describe(chunk_size)}.",
      class = "kelpvane_bad_argument", call = call
    )
  }
}

# A connection left open where it was found is read from where it stands
# and left open. One opened here (or made here: `owned`) is closed on every
# way out, and its end is checked before its last line is taken.
read_connection <- function(con, chunk_size, columns, absorb_chunk, call,
                            encoding = "unknown", owned = FALSE,
                            as_is = character()) {
  if (!owned && isOpen(con)) {
    return(read_csv(con, chunk_size, columns, absorb_chunk, call, encoding,
                    stream_end = function() NULL, as_is))
  }
  closed <- FALSE
  on.exit(if (!closed) close(con))
  open(con, "r")
  read_csv(con, chunk_size, columns, absorb_chunk, call, encoding,
           stream_end = function() {
             kind <- summary(con)$class
             problem <- if (kind == "gzfile") gzip_problem(con)
             closed <<- TRUE
             status <- close(con)
             problem %||% if (kind == "pipe") exit_problem(status)
           }, as_is)
}

# CSV text with a header line. Lines are read first and parsed second, so
# that a chunk is exactly chunk_size lines and a fault can be traced to its
# line: read.table() alone would take a line with twice the fields for two
# rows. A last line without its newline is taken only once the stream is
# known to have ended cleanly (`stream_end()` says what went wrong, or NULL):
# a producer that died may have left half a row. The columns named in
# `as_is` (labels, say) may hold text, kept as it is.
read_csv <- function(con, chunk_size, columns, absorb_chunk, call, encoding,
                     stream_end, as_is = character()) {
  lines <- line_reader(con, encoding)
  header <- lines$read(1)
  if (length(header) == 0) {
    check_stream_end(lines, stream_end, 0, call)
    return(0)
  }
  # A byte-order mark is not part of the first column's name.
  if (startsWith(header, "\ufeff")) header <- substring(header, 2)
  names <- scan(text = header, what = "", sep = ",", quote = "\"",
                strip.white = TRUE, na.strings = character(), quiet = TRUE)
  at <- select_columns(names, length(names), columns, "x", call)
  rows <- 0
  lines_read <- 1
  take <- function(text) {
    chunk <- parse_chunk(text, lines_read + seq_along(text), names, at, rows,
                         call, as_is)
    lines_read <<- lines_read + length(text)
    if (nrow(chunk) > 0) absorb_chunk(chunk, rows)
    rows <<- rows + nrow(chunk)
  }
  unfinished <- character()
  repeat {
    text <- lines$read(chunk_size)
    if (length(text) == 0) break
    if (lines$unfinished) {
      unfinished <- text[length(text)]
      text <- text[-length(text)]
    }
    take(text)
    if (lines$unfinished || !is.null(lines$error)) break
  }
  check_stream_end(lines, stream_end, rows, call)
  take(unfinished)
  # A header alone still has its columns checked.
  if (rows == 0) absorb_chunk(parse_csv(character(), names, at), 0)
  rows
}

# Lines of a connection, `read(n)` at a time. Besides the lines it keeps
# what readLines() reported: whether the last line had no newline (which
# happens only at the end), and faults of the stream: an error of the
# connection, which ends the reading, or a warning of its decompressor (an
# xz stream cut short).
line_reader <- function(con, encoding) {
  reader <- new.env(parent = emptyenv())
  reader$unfinished <- FALSE
  reader$error <- NULL
  reader$warning <- NULL
  unfinished <- message_pattern("incomplete final line found on '%s'")
  nul <- message_pattern("line %d appears to contain an embedded nul")
  reader$read <- function(n) {
    withCallingHandlers(
      tryCatch(readLines(con, n = n, encoding = encoding),
               error = function(e) {
                 reader$error <- e
                 character()
               }),
      warning = function(w) {
        text <- conditionMessage(w)
        if (grepl(unfinished, text)) {
          reader$unfinished <- TRUE
        } else if (!grepl(nul, text) && is.null(reader$warning)) {
          reader$warning <- w
        }
        invokeRestart("muffleWarning")
      }
    )
  }
  reader
}

# A regular expression matching the start of R's message `format` in the
# session's language.
message_pattern <- function(format) {
  parts <- strsplit(gettext(format, domain = "R"), "%[sd]")[[1]]
  paste0("^", paste(gsub("([.\\|()[{^$*+?])", "\\\\\\1", parts),
                    collapse = ".*"))
}

# Stops when the stream did not end cleanly; `rows` complete rows were read.
check_stream_end <- function(lines, stream_end, rows, call) {
  fault <- lines$error %||% lines$warning
  problem <- stream_end()
  if (is.null(problem) && is.null(fault)) return(invisible())
  if (is.null(problem)) {
    problem <- sprintf("reading it failed: %s", conditionMessage(fault))
  }
  unfinished <- if (lines$unfinished) {
    c(i = "Its last line had no newline and was not read: it may be cut short.")
  }
  cli::cli_abort(
    c("{.arg x} did not end cleanly: {problem}.",
      i = "The {count(rows)} complete {cli::qty(rows)}row{?s} before the end {?was/were} read.",
      unfinished),
    class = c("kelpvane_incomplete_stream", "kelpvane_bad_input"),
    parent = fault, rows = rows, call = call
  )
}

# What the status of a pipe's command says went wrong, or NULL.
exit_problem <- function(status) {
  if (length(status) != 1 || status == 0) return(NULL)
  if (status %% 256 == 0) {
    sprintf("its command exited with status %d", status %/% 256)
  } else {
    sprintf("its command was stopped by signal %d", status %% 128)
  }
}

# What went wrong when a gzip file was not read to its end, or NULL: the
# uncompressed bytes read from `con` must be as many as the last member's
# trailer records (modulo 2^32). A file that ends with BGZF's empty last
# member is whole too. (gzfile() reads plain files as well.)
gzip_problem <- function(con) {
  path <- summary(con)$description
  read <- seek(con)
  raw <- file(path, raw = TRUE)
  on.exit(close(raw))
  open(raw, "rb")
  if (!identical(readBin(raw, "raw", 2), as.raw(c(0x1f, 0x8b)))) return(NULL)
  size <- file.size(path)
  if (size < 18) return("its gzip data stops before the end of the stream")
  seek(raw, max(0, size - 28))
  tail <- readBin(raw, "raw", 28)
  if (identical(tail, bgzf_end)) return(NULL)
  recorded <- readBin(utils::tail(tail, 4), "integer", size = 4,
                      endian = "little")
  if (recorded < 0) recorded <- recorded + 2^32
  if (recorded == read %% 2^32) return(NULL)
  "its gzip data stops before the end of the stream"
}

bgzf_end <- as.raw(c(0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0,
                     0x42, 0x43, 0x02, 0, 0x1b, 0, 0x03, 0, 0, 0, 0, 0, 0, 0,
                     0, 0))

# The selected fields (`at`) of the lines of a chunk, the first of which is
# file line `line[1]`, as rows. Lines of plain numbers are parsed natively,
# into a matrix; a chunk with anything else (quotes, a fault) is read again
# the careful way.
parse_chunk <- function(text, line, columns, at, before, call,
                        as_is = character()) {
  filled <- nzchar(text)
  if (!all(filled)) {
    line <- line[filled]
    text <- text[filled]
  }
  chunk <- .Call(C_ParseCsvLines, text, columns)
  if (is.null(chunk)) {
    chunk <- parse_csv(text, columns, at)
  } else if (!identical(at, seq_along(columns))) {
    chunk <- chunk[, at, drop = FALSE]
  }
  if (is.null(chunk) || nrow(chunk) != length(text)) {
    chunk <- parse_csv_carefully(text, columns, at, before, line, call, as_is)
  }
  chunk
}

# The fields `at` of the rows of `text`, in that order, as a data frame of
# numeric columns, or NULL when some line does not parse. The other fields
# are skipped unread.
parse_csv <- function(text, columns, at, classes = "numeric") {
  if (length(text) == 0) {
    empty <- stats::setNames(rep(list(double()), length(at)), columns[at])
    return(as.data.frame(empty, optional = TRUE))
  }
  read <- rep("NULL", length(columns))
  read[at] <- classes
  frame <- tryCatch(
    utils::read.table(text = text, sep = ",", header = FALSE,
                      col.names = columns, check.names = FALSE,
                      colClasses = read, quote = "\"", comment.char = "",
                      na.strings = c("NA", ""), fill = FALSE),
    error = function(e) NULL
  )
  if (is.null(frame) || !is.unsorted(at)) frame else frame[match(at, sort(at))]
}

# Reads a chunk that did not parse as plain numbers: as quoted numbers, or
# else stops with an error that names its first faulty line.
parse_csv_carefully <- function(text, columns, at, before, line, call,
                                as_is = character()) {
  fields <- utils::count.fields(textConnection(text), sep = ",", quote = "\"",
                                comment.char = "", blank.lines.skip = FALSE)
  wrong <- which(is.na(fields) | fields != length(columns))
  if (length(wrong) > 0) {
    first <- wrong[1]
    problem <- if (is.na(fields[first])) {
      "a quoted field that does not end on it"
    } else {
      sprintf("%d field%s, but the header has %d", fields[first],
              if (fields[first] == 1) "" else "s", length(columns))
    }
    refuse_row_read(list(at = first, problem = problem), before, call,
                    line[first])
  }
  chunk <- parse_csv(text, columns, at, "character")
  if (is.null(chunk)) {
    cli::cli_abort(
      "Lines {line[1]} to {line[length(line)]} of {.arg x} could not be read as CSV.",
      class = "kelpvane_bad_input", call = call
    )
  }
  fault <- non_numeric(chunk, as_is)
  if (!is.null(fault)) refuse_row_read(fault, before, call, line[fault$at])
  as_numbers(chunk, as_is)
}

# Stops with an error naming the faulty row of a chunk. Chunks are absorbed
# whole or not at all, as update() absorbs a matrix.
refuse_row_read <- function(fault, before, call, line = NULL) {
  where <- if (is.null(line)) "" else sprintf(" (line %d)", line)
  cli::cli_abort(
    c("Row {before + fault$at} of {.arg x}{where} has {fault$problem}.",
      i = "Its chunk was not absorbed; the {before} row{?s} before it {?was/were}."),
    class = "kelpvane_bad_input", call = call
  )
}

# The first row of a data frame with a value that is not a number, and what
# is wrong with it; NULL when every value is a number or missing. Columns
# named in `as_is` may hold anything.
non_numeric <- function(frame, as_is = character()) {
  first <- Inf
  for (j in seq_along(frame)) {
    values <- frame[[j]]
    if (is.numeric(values) || names(frame)[j] %in% as_is) next
    text <- as.character(values)
    bad <- which(!is.na(text) & text != "NA" & text != "" &
                   is.na(suppressWarnings(as.numeric(text))))
    if (length(bad) > 0 && bad[1] < first) {
      first <- bad[1]
      problem <- sprintf("a value that is not a number in column %s: %s",
                         encodeString(names(frame)[j], quote = "`"),
                         encodeString(text[bad[1]], quote = "\""))
    }
  }
  if (is.finite(first)) list(at = first, problem = problem) else NULL
}

# Text columns (of numbers, as non_numeric() found) and columns of nothing
# but missing values, which a database gives for a chunk of NULLs, as
# numbers; those named in `as_is` stay as they are.
as_numbers <- function(frame, as_is = character()) {
  text <- vapply(frame, function(v) {
    is.character(v) || (is.logical(v) && all(is.na(v)))
  }, TRUE) & !names(frame) %in% as_is
  frame[text] <- lapply(frame[text], function(v) suppressWarnings(as.numeric(v)))
  frame
}

# A DBI result, fetched chunk_size rows at a time; the caller clears it.
# Only the wanted columns of each chunk are looked at. A failure of the
# database is reported with the rows read before it.
read_result <- function(res, chunk_size, columns, absorb_chunk, call,
                        as_is = character()) {
  rows <- 0
  repeat {
    chunk <- from_database(DBI::dbFetch(res, n = chunk_size), rows, call)
    at <- select_columns(names(chunk), length(chunk), columns, "x", call)
    if (!identical(at, seq_along(chunk))) chunk <- chunk[at]
    text <- vapply(chunk, is.character, TRUE)
    fault <- non_numeric(chunk[text], as_is)
    if (!is.null(fault)) refuse_row_read(fault, rows, call)
    chunk <- as_numbers(chunk, as_is)
    # The first chunk goes in even when empty, so that its columns are
    # checked.
    if (nrow(chunk) > 0 || rows == 0) absorb_chunk(chunk, rows)
    rows <- rows + nrow(chunk)
    if (nrow(chunk) == 0 || from_database(DBI::dbHasCompleted(res), rows, call)) {
      break
    }
  }
  rows
}

# The value of a call to the database, or an error that says how far the
# reading got, with the database's own as its parent.
from_database <- function(value, rows, call) {
  tryCatch(value, error = function(e) {
    cli::cli_abort(
      c("The database failed while {.arg x} was read.",
        i = "The {count(rows)} {cli::qty(rows)}row{?s} before it {?was/were} read."),
      class = "kelpvane_database_error", parent = e, rows = rows, call = call
    )
  })
}
