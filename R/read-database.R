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
# Only the wanted columns of each chunk are looked at; the `time` column may
# hold text (ISO 8601 stamps), which the caller reads. A failure of the
# database is reported with the rows read before it.
read_result <- function(res, chunk_size, columns, absorb_chunk, call,
                        as_is = character(), time = NULL) {
  as_is <- c(as_is, time)
  rows <- 0
  repeat {
    chunk <- fetch_numbers(res, chunk_size, rows, call)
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

# dbFetch(), refusing a chunk in which the driver turned text in a numeric
# column into numbers: RSQLite reads text in a REAL column as 0 and only
# warns, which would feed the model values that are in no row.
fetch_numbers <- function(res, n, before, call) {
  mixed <- "^Column `(.*)`: mixed type, first seen values of type (real|integer).*"
  column <- NULL
  chunk <- withCallingHandlers(
    from_database(DBI::dbFetch(res, n = n), before, call),
    warning = function(w) {
      text <- conditionMessage(w)
      if (grepl(mixed, text)) {
        column <<- sub(mixed, "\\1", text)
        invokeRestart("muffleWarning")
      }
    }
  )
  if (!is.null(column)) {
    cli::cli_abort(
      c("Column {.field {column}} of {.arg x} holds text among its numbers, after row {count(before)}.",
        i = "The driver would read that text as 0. Select only numbers, for instance with {.code CASE WHEN typeof({column}) IN ('real', 'integer') THEN {column} END}, which {.code skip_invalid = TRUE} then skips as missing."),
      class = "kelpvane_bad_input", call = call
    )
  }
  chunk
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
