# Where update() and evaluate_stream() read their points from. A matrix or a
# data frame is handed over whole; a CSV file, a connection or a DBI result
# is read chunk_size rows at a time, so memory stays bounded by the chunk
# however long the stream. Each chunk goes to absorb_chunk(chunk, before),
# `before` being the number of rows read ahead of it; the number of rows
# read is returned. Columns named in `as_is` may hold text (a stream's
# labels), which reaches absorb_chunk() as it is.
read_chunks <- function(x, chunk_size, absorb_chunk, call = sys.call(-1),
                        as_is = character()) {
  force(call)
  check_chunk_size(chunk_size, call)
  if (inherits(x, "DBIResult")) {
    return(read_result(x, chunk_size, absorb_chunk, call, as_is))
  }
  if (inherits(x, "connection")) {
    return(read_connection(x, chunk_size, absorb_chunk, call, as_is = as_is))
  }
  if (is.character(x) && length(x) == 1 && !is.na(x)) {
    if (!file.exists(x) || dir.exists(x)) {
      cli::cli_abort("{.arg x} names no file: {.file {x}}.",
                     class = "kelpvane_bad_input", call = call)
    }
    # file() reads gzip, bzip2 and xz files as well. The text is taken as
    # UTF-8 by marking it, not by re-encoding every line, which costs a
    # third of the reading.
    con <- file(x)
    return(read_connection(con, chunk_size, absorb_chunk, call,
                           encoding = "UTF-8", as_is = as_is))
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
read_connection <- function(con, chunk_size, absorb_chunk, call,
                            encoding = "unknown", as_is = character()) {
  if (!isOpen(con)) {
    open(con, "r")
    on.exit(close(con))
  }
  read_csv(con, chunk_size, absorb_chunk, call, encoding, as_is)
}

# CSV text with a header line. Lines are read first and parsed second, so
# that a chunk is exactly chunk_size lines and a fault can be traced to its
# line: read.table() alone would take a line with twice the fields for two
# rows. Lines of plain numbers are parsed natively, into a matrix; a chunk
# with anything else (quotes, a fault) is read again the careful way. The
# columns named in `as_is` (labels, say) may hold text, kept as it is.
read_csv <- function(con, chunk_size, absorb_chunk, call,
                     encoding = "unknown", as_is = character()) {
  header <- readLines(con, n = 1, warn = FALSE, encoding = encoding)
  if (length(header) == 0) return(0)
  # A byte-order mark is not part of the first column's name.
  if (startsWith(header, "\ufeff")) header <- substring(header, 2)
  columns <- scan(text = header, what = "", sep = ",", quote = "\"",
                  strip.white = TRUE, na.strings = character(), quiet = TRUE)
  rows <- 0
  lines_read <- 1
  repeat {
    text <- readLines(con, n = chunk_size, warn = FALSE, encoding = encoding)
    if (length(text) == 0) break
    line <- lines_read + seq_along(text)
    lines_read <- lines_read + length(text)
    filled <- nzchar(text)
    if (!all(filled)) {
      line <- line[filled]
      text <- text[filled]
    }
    chunk <- .Call(C_ParseCsvLines, text, columns)
    if (is.null(chunk)) chunk <- parse_csv(text, columns)
    if (is.null(chunk) || nrow(chunk) != length(text)) {
      chunk <- parse_csv_carefully(text, columns, rows, line, call, as_is)
    }
    if (nrow(chunk) > 0) absorb_chunk(chunk, rows)
    rows <- rows + nrow(chunk)
  }
  # A header alone still has its columns checked.
  if (rows == 0) absorb_chunk(parse_csv(character(), columns), 0)
  rows
}

# The rows of `text` as a data frame of numeric columns, or NULL when some
# line does not parse.
parse_csv <- function(text, columns, classes = "numeric") {
  if (length(text) == 0) {
    empty <- stats::setNames(rep(list(double()), length(columns)), columns)
    return(as.data.frame(empty, optional = TRUE))
  }
  tryCatch(
    utils::read.table(text = text, sep = ",", header = FALSE,
                      col.names = columns, check.names = FALSE,
                      colClasses = classes, quote = "\"", comment.char = "",
                      na.strings = c("NA", ""), fill = FALSE),
    error = function(e) NULL
  )
}

# Reads a chunk that did not parse as plain numbers: as quoted numbers, or
# else stops with an error that names its first faulty line.
parse_csv_carefully <- function(text, columns, before, line, call,
                                as_is = character()) {
  fields <- utils::count.fields(textConnection(text), sep = ",", quote = "\"",
                                comment.char = "", blank.lines.skip = FALSE)
  wrong <- which(is.na(fields) | fields != length(columns))
  if (length(wrong) > 0) {
    at <- wrong[1]
    problem <- if (is.na(fields[at])) {
      "a quoted field that does not end on it"
    } else {
      sprintf("%d field%s, but the header has %d", fields[at],
              if (fields[at] == 1) "" else "s", length(columns))
    }
    refuse_row_read(list(at = at, problem = problem), before, call, line[at])
  }
  chunk <- parse_csv(text, columns, "character")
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
