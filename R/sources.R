# Where update() and evaluate_stream() read their points from. A matrix or a
# data frame is handed over whole; a CSV file, a connection or a DBI result
# is read chunk_size rows at a time, so memory stays bounded by the chunk
# however long the stream. Each chunk goes to absorb_chunk(chunk, before),
# `before` being the number of rows read ahead of it; the number of rows
# read is returned. Only the `columns` named are read (NULL: every column),
# and those named in `as_is` may hold text (a stream's labels), which
# reaches absorb_chunk() as it is. Malformed CSV lines are errors, or with
# `skipped` (a function) skipped: see read_csv(). `taken` (a function), how
# many rows read the caller has used, lets an open connection stopped part
# way through a chunk be left after those rows.
read_chunks <- function(x, chunk_size, columns, absorb_chunk,
                        call = sys.call(-1), as_is = character(),
                        skipped = NULL, taken = NULL) {
  force(call)
  check_chunk_size(chunk_size, call)
  if (inherits(x, "DBIResult")) {
    return(read_result(x, chunk_size, columns, absorb_chunk, call, as_is))
  }
  if (inherits(x, "connection")) {
    return(read_connection(x, chunk_size, columns, absorb_chunk, call,
                           as_is = as_is, skipped = skipped, taken = taken))
  }
  if (is.character(x) && length(x) == 1 && !is.na(x)) {
    if (!file.exists(x) || dir.exists(x)) {
      cli::cli_abort("{.arg x} names no file: {.file {x}}.",
                     class = "kelpvane_bad_input", call = call)
    }
    # file() reads gzip, bzip2 and xz files as well. UTF-8 text is marked
    # so rather than re-encoded line by line, which costs a third of the
    # reading; UTF-16 and UTF-32 are decoded.
    encoding <- file_encoding(x)
    con <- if (encoding == "UTF-8") file(x) else file(x, encoding = encoding)
    return(read_connection(con, chunk_size, columns, absorb_chunk, call,
                           encoding = "UTF-8", owned = TRUE, as_is = as_is,
                           skipped = skipped))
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
# and left open; a malformed line leaves it just after that line (in text
# mode), and a reading stopped otherwise (an interrupt, an error) just
# after the last row `taken()` counts, so that the next reading goes on
# from there. One opened here (or
# made here: `owned`) is closed on every way out, and its end is checked
# before its last line is taken.
read_connection <- function(con, chunk_size, columns, absorb_chunk, call,
                            encoding = "unknown", owned = FALSE,
                            as_is = character(), skipped = NULL,
                            taken = NULL) {
  if (!owned && isOpen(con)) {
    return(read_csv(con, chunk_size, columns, absorb_chunk, call, encoding,
                    stream_end = function() NULL, as_is, skipped,
                    resumable = summary(con)$text == "text", taken = taken))
  }
  closed <- FALSE
  on.exit(if (!closed) close(con))
  open(con, "r")
  read_csv(con, chunk_size, columns, absorb_chunk, call, encoding,
           stream_end = function() {
             kind <- summary(con)$class
             problem <- switch(kind, gzfile = gzip_problem(con),
                               bzfile = bzip2_problem(con))
             closed <<- TRUE
             status <- close(con)
             problem %||% if (kind == "pipe") exit_problem(status)
           }, as_is, skipped)
}

# The encoding a file's byte-order mark declares, "UTF-8" without one (a
# UTF-8 mark is dropped with the header). gzfile() reads compressed and
# plain files alike.
file_encoding <- function(path) {
  con <- gzfile(path, "rb")
  on.exit(close(con))
  start <- readBin(con, "raw", 4)
  marks <- list(`UTF-32LE` = c(0xff, 0xfe, 0, 0), `UTF-32BE` = c(0, 0, 0xfe, 0xff),
                `UTF-16LE` = c(0xff, 0xfe), `UTF-16BE` = c(0xfe, 0xff))
  for (encoding in names(marks)) {
    mark <- as.raw(marks[[encoding]])
    if (length(start) >= length(mark) && all(start[seq_along(mark)] == mark)) {
      return(encoding)
    }
  }
  "UTF-8"
}

# CSV text with a header line, read chunk_size lines at a time; every chunk
# goes through the one tokenizer (parse_chunk()). A malformed line stops the
# reading with the rows before it absorbed, or, when `skipped` is a
# function, is handed to it in a table and goes to absorb_chunk() as a row
# of missing values, which the model skips and counts. A last line without
# its newline is taken only once the stream is known to have ended cleanly
# (`stream_end()` says what went wrong, or NULL): a producer that died may
# have left half a row. The columns named in `as_is` (labels, say) are read
# as text. On a `resumable` connection, the lines not used go back to it
# when the reading stops: see read_connection().
read_csv <- function(con, chunk_size, columns, absorb_chunk, call, encoding,
                     stream_end, as_is = character(), skipped = NULL,
                     resumable = FALSE, taken = NULL) {
  lines <- line_reader(con, encoding)
  header <- lines$read(1)
  if (length(header) == 0) {
    check_stream_end(lines, stream_end, 0, call)
    return(0)
  }
  names <- header_columns(header, lines$nul, call)
  at <- select_columns(names, length(names), columns, "x", call)
  rows <- 0
  lines_read <- 1
  unfinished <- character()
  unfinished_nul <- integer()
  # The lines read but not all taken yet: `text`, from line `first`, and
  # the lines of the rows handed to absorb_chunk(). A reading stopped (an
  # error, an interrupt) puts back on a resumable connection the header and
  # the lines after the last row `taken()` counts (none without it).
  unused <- NULL
  on.exit(if (resumable && !is.null(unused)) {
    used <- if (is.null(taken)) 0 else taken() - rows
    after <- if (used > 0) unused$row_lines[used] - unused$first + 1 else 0
    pushBack(c(header, unused$text[seq_along(unused$text) > after], unfinished),
             con, encoding = "bytes")
  })
  take <- function(text, nul = integer()) {
    first <- lines_read + 1
    lines_read <<- lines_read + length(text)
    chunk <- parse_chunk(text, nul, first, names, at, as_is)
    problems <- chunk$problems
    values <- chunk$rows
    if (nrow(problems) > 0 && is.null(skipped)) {
      fault <- problems[1, ]
      good <- chunk$lines < fault$line
      unused$row_lines <<- chunk$lines[good]
      if (any(good)) absorb_chunk(values[good, , drop = FALSE], rows)
      rows <<- rows + sum(good)
      # What goes back is the lines after the faulty one.
      faulty <- fault$line - first + 1
      unused <<- list(text = text[-seq_len(faulty)], first = fault$line + 1,
                      row_lines = integer())
      refuse_line(fault, text[faulty], names, rows, resumable, call)
    }
    row_lines <- chunk$lines
    if (nrow(problems) > 0) {
      skipped(problems[c("line", "field", "reason")])
      # Missing values in the place of each bad line.
      row_lines <- sort(c(chunk$lines, problems$line))
      values <- values[match(row_lines, chunk$lines), , drop = FALSE]
    }
    unused$row_lines <<- row_lines
    if (nrow(values) > 0) absorb_chunk(values, rows)
    rows <<- rows + nrow(values)
    unused <<- NULL
  }
  # Lines once read are held in `unused` before an interrupt can land
  # (readLines() waiting for input is not interrupted anyway).
  hold <- function(text) {
    unused <<- list(text = text, first = lines_read + 1, row_lines = integer())
  }
  repeat {
    suspendInterrupts({
      text <- lines$read(chunk_size)
      ended <- length(text) == 0
      nul <- lines$nul
      if (!ended && lines$unfinished) {
        unfinished <- text[length(text)]
        unfinished_nul <- if (length(text) %in% nul) 1L else integer()
        text <- text[-length(text)]
        nul <- nul[nul <= length(text)]
      }
      if (!ended) hold(text)
    })
    if (ended) break
    take(text, nul)
    if (lines$unfinished || !is.null(lines$error)) break
  }
  check_stream_end(lines, stream_end, rows, call)
  suspendInterrupts({
    hold(unfinished)
    unfinished <- character()
  })
  take(unused$text, unfinished_nul)
  # A header alone still has its columns checked.
  if (rows == 0) {
    absorb_chunk(parse_chunk(character(), integer(), 2, names, at, as_is)$rows, 0)
  }
  rows
}

# Lines of a connection, `read(n)` at a time. Besides the lines it keeps
# what readLines() reported: the positions (in the last read) of lines it
# cut at a NUL byte, whether the last line had no newline (which happens
# only at the end), and faults of the stream: an error of the connection,
# which ends the reading, or a warning of its decompressor (an xz stream cut
# short).
line_reader <- function(con, encoding) {
  reader <- new.env(parent = emptyenv())
  reader$unfinished <- FALSE
  reader$error <- NULL
  reader$warning <- NULL
  reader$nul <- integer()
  unfinished <- message_pattern("incomplete final line found on '%s'")
  nul <- message_pattern("line %d appears to contain an embedded nul")
  reader$read <- function(n) {
    reader$nul <- integer()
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
        } else if (grepl(nul, text)) {
          reader$nul <- c(reader$nul, as.integer(sub(nul, "\\1", text)))
        } else if (is.null(reader$warning)) {
          reader$warning <- w
        }
        invokeRestart("muffleWarning")
      }
    )
  }
  reader
}

# A regular expression matching the start of R's message `format` in the
# session's language, what stands for its first %s or %d captured.
message_pattern <- function(format) {
  parts <- strsplit(gettext(format, domain = "R"), "%[sd]")[[1]]
  parts <- gsub("([.\\|()[{^$*+?])", "\\\\\\1", parts)
  paste0("^", parts[1], "(.*?)", paste(parts[-1], collapse = ".*"))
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

# What went wrong when a bzip2 file was not read to its end, or NULL: its
# last stream must end with the end-of-stream mark (48 bits, then a 32-bit
# checksum and up to 7 bits of padding), which R does not check.
bzip2_problem <- function(con) {
  path <- summary(con)$description
  raw <- file(path, raw = TRUE)
  on.exit(close(raw))
  open(raw, "rb")
  if (!identical(readBin(raw, "raw", 3), charToRaw("BZh"))) return(NULL)
  size <- file.size(path)
  if (size >= 14) {
    seek(raw, size - 11)
    bits <- bits_of(readBin(raw, "raw", 11))
    for (padding in 0:7) {
      if (identical(bits[8 - padding + seq_along(bzip2_end)], bzip2_end)) {
        return(NULL)
      }
    }
  }
  "its bzip2 data stops before the end of the stream"
}

# Bits of bytes, the first bit of each byte its highest, as bzip2 writes them.
bits_of <- function(bytes) {
  as.integer(vapply(bytes, function(b) rev(rawToBits(b)), raw(8)))
}

bzip2_end <- bits_of(as.raw(c(0x17, 0x72, 0x45, 0x38, 0x50, 0x90)))

bgzf_end <- as.raw(c(0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0,
                     0x42, 0x43, 0x02, 0, 0x1b, 0, 0x03, 0, 0, 0, 0, 0, 0, 0,
                     0, 0))

# The column names of a header line, which must be text: a UTF-16 or UTF-32
# file not opened with its encoding shows there first.
header_columns <- function(line, nul, call) {
  start <- as.integer(charToRaw(line)[1:2])
  utf16 <- identical(start, c(0xffL, 0xfeL)) || identical(start, c(0xfeL, 0xffL))
  if (length(nul) > 0 || utf16) {
    cli::cli_abort(
      c("The header line of {.arg x} is not UTF-8 text: it has NUL bytes or the mark of UTF-16.",
        i = "A UTF-16 or UTF-32 file can be read through {.code file(path, encoding = \"UTF-16\")}, or re-encoded, for instance with {.code iconv -f UTF-16 -t UTF-8}."),
      class = c("kelpvane_bad_encoding", "kelpvane_bad_line", "kelpvane_bad_input"),
      line = 1, call = call
    )
  }
  if (!validUTF8(line)) {
    cli::cli_abort(
      c("The header line of {.arg x} is not valid UTF-8.",
        i = "Open it with its encoding, for instance {.code file(path, encoding = \"latin1\")}."),
      class = c("kelpvane_bad_encoding", "kelpvane_bad_line", "kelpvane_bad_input"),
      line = 1, call = call
    )
  }
  # A byte-order mark is not part of the first column's name.
  line <- sub("^\ufeff", "", enc2utf8(line))
  scan(text = line, what = "", sep = ",", quote = "\"", strip.white = TRUE,
       na.strings = character(), quiet = TRUE)
}

# The tokenizer on a chunk of lines (`nul`: those readLines() cut at a NUL
# byte), the first of which is file line `first_line`: list(rows, lines,
# problems), `rows` the fields `at` named by their columns, as a matrix of
# numbers (a data frame when some of them, named in `as_is`, are read as
# text), and `problems` a table of the bad lines (line, field, reason,
# fields).
parse_chunk <- function(text, nul, first_line, columns, at,
                        as_is = character()) {
  as_text <- columns[at] %in% as_is
  chunk <- .Call(C_ParseCsvChunk, text, nul, first_line, length(columns),
                 at[!as_text], columns[at][!as_text], at[as_text])
  if (any(as_text)) {
    frame <- c(asplit(chunk$rows, 2), asplit(chunk$text, 2))
    frame <- lapply(frame[order(c(which(!as_text), which(as_text)))], as.vector)
    names(frame) <- columns[at]
    chunk$rows <- as.data.frame(frame, optional = TRUE)
  }
  chunk
}

# Stops with an error naming the faulty line and what is wrong with it.
refuse_line <- function(fault, text, columns, before, resumable, call) {
  column <- if (!is.na(fault$field)) {
    encodeString(columns[fault$field], quote = "`")
  }
  problem <- switch(fault$reason,
    "wrong number of fields" = sprintf(
      "%s field%s, but the header has %d", count(fault$fields),
      if (fault$fields == 1) "" else "s", length(columns)),
    "not a number" = sprintf("a value that is not a number in column %s%s",
                             column, field_value(text, fault$field)),
    "a blank inside a number" = sprintf(
      "a blank inside the number in column %s%s", column,
      field_value(text, fault$field)),
    "a quote not closed on its line" = sprintf(
      "a quote in column %s not closed on its line", column),
    fault$reason
  )
  where <- if (resumable) {
    "{.arg x} is left just after that line, with the header in front of the rest: read it again to go on."
  } else {
    "Use {.code skip_invalid = TRUE} to skip such lines and list them with {.fn skipped_lines}."
  }
  encoding <- fault$reason %in% c("a NUL byte", "invalid UTF-8")
  cli::cli_abort(
    c("Line {count(fault$line)} of {.arg x} has {problem}.",
      i = "The {count(before)} {cli::qty(before)}row{?s} before it {?is/are} in the model.",
      i = where),
    class = c(if (encoding) "kelpvane_bad_encoding", "kelpvane_bad_line",
              "kelpvane_bad_input"),
    line = fault$line, reason = fault$reason, call = call
  )
}

# ": " and the start of field `field` of `line`, quoted, for a message.
field_value <- function(line, field) {
  fields <- tryCatch(
    suppressWarnings(scan(text = line, what = "", sep = ",", quote = "\"",
                          quiet = TRUE, na.strings = character(),
                          strip.white = FALSE)),
    error = function(e) character()
  )
  if (length(fields) < field) return("")
  value <- fields[field]
  if (nchar(value, type = "bytes") > 40) value <- paste0(strtrim(value, 37), "...")
  paste0(": ", encodeString(value, quote = "\""))
}

# Stops with an error naming the faulty row of a chunk. Chunks are absorbed
# whole or not at all, as update() absorbs a matrix.
refuse_row_read <- function(fault, before, call) {
  cli::cli_abort(
    c("Row {count(before + fault$at)} of {.arg x} has {fault$problem}.",
      i = "Its chunk was not absorbed; the {count(before)} {cli::qty(before)}row{?s} before it {?was/were}."),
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
