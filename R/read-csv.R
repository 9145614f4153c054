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
                            taken = NULL, time = NULL, path = NULL) {
  if (!owned && isOpen(con)) {
    return(read_csv(con, chunk_size, columns, absorb_chunk, call, encoding,
                    stream_end = function() NULL, as_is, skipped,
                    resumable = summary(con)$text == "text", taken = taken,
                    time = time))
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
           }, as_is, skipped, time = time, path = path)
}

# A CSV file read natively by its path (plain or gzip-compressed UTF-8): its
# lines come from the package's own line source, which checks every gzip
# member and refuses a line longer than the option kelpvane.longest_line
# (bytes) as soon as that much of it is read.
read_path <- function(path, chunk_size, columns, absorb_chunk, call, as_is,
                      skipped, time) {
  longest <- getOption("kelpvane.longest_line", 2^24)
  source <- .Call(C_LinesOpen, path, longest)
  on.exit(.Call(C_LinesClose, source))
  lines <- source_lines(source, path, longest, call)
  read_csv(NULL, chunk_size, columns, absorb_chunk, call, "UTF-8",
           stream_end = function() lines$problem, as_is, skipped,
           time = time, lines = lines, path = path)
}

# A line source as line_reader() gives lines (see there), the problem of its
# data once it has ended (or NULL), and the bytes of the file read so far.
source_lines <- function(source, path, longest, call) {
  reader <- new.env(parent = emptyenv())
  reader$unfinished <- FALSE
  reader$nul <- integer()
  reader$problem <- NULL
  reader$read <- function(n) {
    got <- .Call(C_LinesRead, source, n)
    reader$nul <- got$nul
    reader$unfinished <- got$unfinished
    reader$problem <- got$problem
    reader$position <- got$position
    if (got$long_line > 0 && length(got$lines) == 0) {
      cli::cli_abort(
        c("Line {count(got$long_line)} of {.file {path}} is longer than {count(longest)} bytes.",
          i = "The rows before it are in the model. Longer lines are read with {.code options(kelpvane.longest_line = )}, in bytes."),
        class = c("kelpvane_long_line", "kelpvane_bad_line", "kelpvane_bad_input"),
        line = got$long_line, call = call
      )
    }
    got$lines
  }
  reader
}

# Whether a file is compressed with bzip2 or xz, which file() decodes.
other_compression <- function(path) {
  con <- file(path, "rb", raw = TRUE)
  on.exit(close(con))
  start <- readBin(con, "raw", 6)
  identical(start[1:3], charToRaw("BZh")) ||
    identical(start, as.raw(c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00)))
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
# as text, and the column `time` as numbers or ISO 8601 stamps. On a
# `resumable` connection, the lines not used go back to it when the reading
# stops: see read_connection().
read_csv <- function(con, chunk_size, columns, absorb_chunk, call, encoding,
                     stream_end, as_is = character(), skipped = NULL,
                     resumable = FALSE, taken = NULL, time = NULL,
                     lines = line_reader(con, encoding), path = NULL) {
  header <- lines$read(1)
  if (length(header) == 0) {
    check_stream_end(lines, stream_end, 0, call, path)
    return(0)
  }
  names <- header_columns(header, lines$nul, call, path)
  at <- select_columns(names, length(names), columns, "x", call)
  time_at <- if (is.null(time)) 0L else match(time, names[at], nomatch = 0L)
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
    chunk <- parse_chunk(text, nul, first, names, at, as_is, time_at)
    if (first == 2 && is.null(columns) && length(chunk$lines) > 0) {
      warn_quoted(text[chunk$lines[1] - 1], names, c(as_is, time), path)
    }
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
      refuse_line(fault, text[faulty], names, rows, resumable, call, path)
    }
    row_lines <- chunk$lines
    if (nrow(problems) > 0) {
      skipped(problems[c("line", "field", "reason")])
      # Missing values in the place of each bad line.
      row_lines <- sort(c(chunk$lines, problems$line))
      values <- values[match(row_lines, chunk$lines), , drop = FALSE]
    }
    # When lines are skipped, the rows say which lines they are, and which
    # of those are listed already, so that a row skipped for a missing
    # value is listed too.
    if (!is.null(skipped)) {
      attr(values, "lines") <- row_lines
      attr(values, "malformed") <- row_lines %in% problems$line
    }
    # How far into a file its rows are, for a progress bar by bytes.
    attr(values, "position") <- lines$position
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
  check_stream_end(lines, stream_end, rows, call, path)
  suspendInterrupts({
    hold(unfinished)
    unfinished <- character()
  })
  take(unused$text, unfinished_nul)
  # A header alone still has its columns checked.
  if (rows == 0) {
    absorb_chunk(parse_chunk(character(), integer(), 2, names, at, as_is,
                             time_at)$rows, 0)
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

# How messages name what is read: the file at `path`, or the argument `x`
# (a connection). The text goes into a cli message, with `path` in scope.
source_label <- function(path) if (is.null(path)) "{.arg x}" else "{.file {path}}"

# A regular expression matching the start of R's message `format` in the
# session's language, what stands for its first %s or %d captured.
message_pattern <- function(format) {
  parts <- strsplit(gettext(format, domain = "R"), "%[sd]")[[1]]
  parts <- gsub("([.\\|()[{^$*+?])", "\\\\\\1", parts)
  paste0("^", parts[1], "(.*?)", paste(parts[-1], collapse = ".*"))
}

# The column names of a header line, which must be text: a UTF-16 or UTF-32
# file not opened with its encoding shows there first.
header_columns <- function(line, nul, call, path = NULL) {
  start <- as.integer(charToRaw(line)[1:2])
  utf16 <- identical(start, c(0xffL, 0xfeL)) || identical(start, c(0xfeL, 0xffL))
  if (length(nul) > 0 || utf16) {
    cli::cli_abort(
      c(paste("The header line of", source_label(path), "is not UTF-8 text: it has NUL bytes or the mark of UTF-16."),
        i = "A UTF-16 or UTF-32 file can be read through {.code file(path, encoding = \"UTF-16\")}, or re-encoded, for instance with {.code iconv -f UTF-16 -t UTF-8}."),
      class = c("kelpvane_bad_encoding", "kelpvane_bad_line", "kelpvane_bad_input"),
      line = 1, call = call
    )
  }
  if (!validUTF8(line)) {
    cli::cli_abort(
      c(paste("The header line of", source_label(path), "is not valid UTF-8."),
        i = "Open it with its encoding, for instance {.code file(path, encoding = \"latin1\")}."),
      class = c("kelpvane_bad_encoding", "kelpvane_bad_line", "kelpvane_bad_input"),
      line = 1, call = call
    )
  }
  # A byte-order mark is not part of the first column's name.
  line <- sub("^\ufeff", "", enc2utf8(line))
  names <- .Call(C_CsvLineFields, line, TRUE)
  if (is.null(names)) {
    cli::cli_abort(
      paste("The header line of", source_label(path), "has a quote not closed on its line."),
      class = c("kelpvane_bad_line", "kelpvane_bad_input"), line = 1,
      call = call
    )
  }
  names
}

# Every column becomes a coordinate when none are named: a quoted one in
# the first row (as write.csv() writes text and factors, "3") is said to,
# for it may be a label. Columns named in `exempt` (labels, times) may be
# quoted.
warn_quoted <- function(line, names, exempt, path) {
  quoted <- attr(.Call(C_CsvLineFields, line, TRUE), "quoted") & !names %in% exempt
  if (!any(quoted)) return()
  n <- sum(quoted)
  cli::cli_warn(
    c("!" = paste("{cli::qty(n)}Column{?s} {.field {names[quoted]}} of", source_label(path), "{cli::qty(n)}{?is/are} quoted, as {.fn write.csv} writes labels and factors, and {cli::qty(n)}{?becomes a coordinate/become coordinates}."),
      i = "Name the coordinates with {.arg columns} to leave {cli::qty(n)}{?it/them} out."),
    class = "kelpvane_quoted_coordinates"
  )
}

# The tokenizer on a chunk of lines (`nul`: those readLines() cut at a NUL
# byte), the first of which is file line `first_line`: list(rows, lines,
# problems), `rows` the fields `at` named by their columns, as a matrix of
# numbers (a data frame when some of them, named in `as_is`, are read as
# text), and `problems` a table of the bad lines (line, field, reason,
# fields). The `time_at`-th of the fields `at` (0 for none) is a stream time.
parse_chunk <- function(text, nul, first_line, columns, at,
                        as_is = character(), time_at = 0L) {
  as_text <- columns[at] %in% as_is
  time_at <- if (time_at > 0) sum(!as_text[seq_len(time_at)]) else 0L
  chunk <- .Call(C_ParseCsvChunk, text, nul, first_line, length(columns),
                 at[!as_text], columns[at][!as_text], at[as_text], time_at)
  if (any(as_text)) {
    frame <- c(asplit(chunk$rows, 2), asplit(chunk$text, 2))
    frame <- lapply(frame[order(c(which(!as_text), which(as_text)))], as.vector)
    names(frame) <- columns[at]
    chunk$rows <- as.data.frame(frame, optional = TRUE)
  }
  chunk
}

# Stops with an error naming the faulty line and what is wrong with it.
refuse_line <- function(fault, text, columns, before, resumable, call,
                        path = NULL) {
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
    "not a time" = sprintf(
      "a value in column %s that is neither a number nor an ISO 8601 time%s",
      column, field_value(text, fault$field)),
    fault$reason
  )
  where <- if (resumable) {
    "{.arg x} is left just after that line, with the header in front of the rest: read it again to go on."
  } else {
    "Use {.code skip_invalid = TRUE} to skip such lines and list them with {.fn skipped_lines}."
  }
  encoding <- fault$reason %in% c("a NUL byte", "invalid UTF-8")
  cli::cli_abort(
    c(paste("Line {count(fault$line)} of", source_label(path), "has {problem}."),
      i = "The {count(before)} {cli::qty(before)}row{?s} before it {?is/are} in the model.",
      i = where),
    class = c(if (encoding) "kelpvane_bad_encoding", "kelpvane_bad_line",
              "kelpvane_bad_input"),
    line = fault$line, reason = fault$reason, call = call
  )
}

# ": " and the start of field `field` of `line`, quoted, for a message.
field_value <- function(line, field) {
  fields <- .Call(C_CsvLineFields, line, FALSE)
  if (length(fields) < field) return("")
  value <- fields[field]
  if (nchar(value, type = "bytes") > 40) value <- paste0(strtrim(value, 37), "...")
  paste0(": ", encodeString(value, quote = "\""))
}
