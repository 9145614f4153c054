# Where update() and evaluate_stream() read their points from. A matrix or a
# data frame is handed over whole; a CSV file, a connection or a DBI result
# is read chunk_size rows at a time, so memory stays bounded by the chunk
# however long the stream. Each chunk goes to absorb_chunk(chunk, before),
# `before` being the number of rows read ahead of it; the number of rows
# read is returned. Columns named in `as_is` may hold text (a stream's
# labels), which reaches absorb_chunk() as it is. Malformed CSV lines are
# errors, or with `skipped` (a function) skipped: see read_csv().
read_chunks <- function(x, chunk_size, absorb_chunk, call = sys.call(-1),
                        as_is = character(), skipped = NULL) {
  force(call)
  check_chunk_size(chunk_size, call)
  if (inherits(x, "DBIResult")) {
    return(read_result(x, chunk_size, absorb_chunk, call, as_is))
  }
  if (inherits(x, "connection")) {
    return(read_connection(x, chunk_size, absorb_chunk, call, as_is = as_is,
                           skipped = skipped))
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
    return(read_connection(con, chunk_size, absorb_chunk, call,
                           encoding = "UTF-8", as_is = as_is,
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

# A connection left open where it was found; one opened here is closed.
# Malformed lines of one found open are errors that leave it just after the
# line, so that the next reading goes on from there.
read_connection <- function(con, chunk_size, absorb_chunk, call,
                            encoding = "unknown", as_is = character(),
                            skipped = NULL) {
  found_open <- isOpen(con)
  if (!found_open) {
    open(con, "r")
    on.exit(close(con))
  }
  resumable <- found_open && summary(con)$text == "text"
  read_csv(con, chunk_size, absorb_chunk, call, encoding, as_is, skipped,
           resumable)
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
# of missing values, which the model skips and counts. The columns named in
# `as_is` (labels, say) are read as text.
read_csv <- function(con, chunk_size, absorb_chunk, call,
                     encoding = "unknown", as_is = character(), skipped = NULL,
                     resumable = FALSE) {
  header <- read_lines(con, 1, encoding)
  if (length(header$text) == 0) return(0)
  columns <- header_columns(header, call)
  text_fields <- which(columns %in% as_is)
  selected <- setdiff(seq_along(columns), text_fields)
  rows <- 0
  lines_read <- 1
  repeat {
    text <- read_lines(con, chunk_size, encoding)
    if (length(text$text) == 0) break
    chunk <- parse_chunk(text, lines_read + 1, columns, selected, text_fields)
    lines_read <- lines_read + length(text$text)
    problems <- chunk$problems
    values <- chunk$rows
    if (nrow(problems) > 0 && is.null(skipped)) {
      fault <- problems[1, ]
      good <- chunk$lines < fault$line
      if (any(good)) absorb_chunk(values[good, , drop = FALSE], rows)
      rows <- rows + sum(good)
      # The header goes back in front of the lines after the faulty one.
      if (resumable) {
        after <- fault$line - (lines_read - length(text$text))
        pushBack(c(header$text, text$text[-seq_len(after)]), con,
                 encoding = "bytes")
      }
      refuse_line(fault, text$text[fault$line - lines_read + length(text$text)],
                  columns, rows, resumable, call)
    }
    if (nrow(problems) > 0) {
      skipped(problems[c("line", "field", "reason")])
      # Missing values in the place of each bad line.
      all <- sort(c(chunk$lines, problems$line))
      values <- values[match(all, chunk$lines), , drop = FALSE]
    }
    if (nrow(values) > 0) absorb_chunk(values, rows)
    rows <- rows + nrow(values)
  }
  # A header alone still has its columns checked.
  if (rows == 0) {
    absorb_chunk(parse_chunk(list(text = character(), nul = integer()), 2,
                             columns, selected, text_fields)$rows, 0)
  }
  rows
}

# Up to n lines, with the positions of those readLines() cut at a NUL byte:
# R says which in a warning, here muffled like the one about a last line
# without its newline.
read_lines <- function(con, n, encoding) {
  nul <- integer()
  nul_message <- message_pattern("line %d appears to contain an embedded nul")
  unended_message <- message_pattern("incomplete final line found on '%s'")
  text <- withCallingHandlers(
    readLines(con, n = n, warn = TRUE, encoding = encoding),
    warning = function(w) {
      message <- conditionMessage(w)
      if (grepl(nul_message, message)) {
        nul <<- c(nul, as.integer(sub(nul_message, "\\1", message)))
        invokeRestart("muffleWarning")
      }
      if (grepl(unended_message, message)) invokeRestart("muffleWarning")
    }
  )
  list(text = text, nul = nul)
}

# A regular expression matching R's message `template` in the session's
# language, its number (%d) captured.
message_pattern <- function(template) {
  text <- gettext(template, domain = "R")
  text <- gsub("([][{}()*+?.\\\\^$|])", "\\\\\\1", text)
  text <- sub("%d", "([0-9]+)", text, fixed = TRUE)
  paste0("^", sub("%s", ".*", text, fixed = TRUE), "$")
}

# The column names of a header line, which must be text: a UTF-16 or UTF-32
# file not opened with its encoding shows there first.
header_columns <- function(header, call) {
  line <- header$text
  start <- as.integer(charToRaw(line)[1:2])
  utf16 <- identical(start, c(0xffL, 0xfeL)) || identical(start, c(0xfeL, 0xffL))
  if (length(header$nul) > 0 || utf16) {
    cli::cli_abort(
      c("The header line of {.arg x} has NUL bytes: it is not UTF-8 text.",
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

# The tokenizer on a chunk of lines (from read_lines()), the first of which
# is file line `first_line`: list(rows, lines, problems), `rows` the
# `selected` fields as a matrix named by their columns (a data frame in the
# order of the columns when some `text_fields` are read too), `problems` a
# table of the bad lines (line, field, reason, fields).
parse_chunk <- function(text, first_line, columns, selected,
                        text_fields = integer()) {
  chunk <- .Call(C_ParseCsvChunk, text$text, text$nul, first_line,
                 length(columns), selected, columns[selected], text_fields)
  if (length(text_fields) > 0) {
    frame <- c(asplit(chunk$rows, 2), asplit(chunk$text, 2))
    frame <- lapply(frame[order(c(selected, text_fields))], as.vector)
    names(frame) <- columns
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
    c("Row {before + fault$at} of {.arg x} has {fault$problem}.",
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
read_result <- function(res, chunk_size, absorb_chunk, call,
                        as_is = character()) {
  rows <- 0
  repeat {
    chunk <- DBI::dbFetch(res, n = chunk_size)
    fault <- non_numeric(chunk, as_is)
    if (!is.null(fault)) refuse_row_read(fault, rows, call)
    chunk <- as_numbers(chunk, as_is)
    # The first chunk goes in even when empty, so that its columns are
    # checked.
    if (nrow(chunk) > 0 || rows == 0) absorb_chunk(chunk, rows)
    rows <- rows + nrow(chunk)
    if (nrow(chunk) == 0 || DBI::dbHasCompleted(res)) break
  }
  rows
}
