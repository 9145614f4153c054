#' Feed points to a stream clustering model
#'
#' Absorbs the rows of `x` one at a time, in order, by the per-point step
#' described in [kelpvane()]. The model is changed in place, so the result
#' need not be assigned.
#'
#' The first row fixes the model's dimension and its coordinate names:
#' `columns`, or else every column of `x` (its column names, or `x1`, `x2`,
#' ... without them). The names must be distinct and not `id`, `weight`,
#' `macro`, `micro_clusters` or `.cluster`, which the tables of
#' [micro_clusters()], [summary()][summary.kelpvane()] and
#' [augment()][augment.kelpvane()] use. Later input is matched to the
#' coordinates by name, in any order, and its other columns are ignored;
#' unnamed columns are taken in order. Columns that are not coordinates are
#' never read, so a timestamp, a station name or an id beside them does no
#' harm, in memory, in a file or in a query. Unless `skip_invalid = TRUE`,
#' the rows of each chunk are checked before the first of them is absorbed,
#' so refused in-memory input leaves the model as it was.
#'
#' @section Streams:
#' Besides points in memory, `x` may be where a stream comes from. It is then
#' read `chunk_size` rows at a time until its end, and each chunk is absorbed
#' as it arrives, so memory stays bounded by the chunk whatever the length of
#' the stream:
#'
#' * a path to a CSV file (comma-separated, with a header line naming the
#'   columns; it may be compressed with gzip, bzip2 or xz);
#' * a connection giving such text: [file()], [gzfile()], [pipe()], [url()],
#'   [socketConnection()] and the like. One that is open is read from where
#'   it stands and left open; one that is not is opened, read and closed;
#' * a result of a database query, from `DBI::dbSendQuery()`, fetched with
#'   `DBI::dbFetch(n = chunk_size)`. Any DBI backend will do (RSQLite,
#'   duckdb, RPostgres, ...); the result is left for the caller to clear.
#'
#' A stream this package opened must end cleanly: a gzip file cut short, an
#' xz file that does not decode to its end, a command of [pipe()] that fails
#' or is killed, and a database that fails while it is read stop the
#' reading with an error (of class `"kelpvane_incomplete_stream"` or
#' `"kelpvane_database_error"`, whose field `rows` counts the rows read);
#' the complete rows before the end stay in the model. A last line without
#' its newline is taken as a row only from a stream that ended cleanly, as
#' it may be half a row from a producer that died. The end of a connection
#' found open cannot be checked, as it is left open.
#'
#' Each chunk is checked before it is absorbed, as a matrix is. A chunk with
#' a refused row (a malformed line, a value that is not a number, a missing
#' value without `skip_invalid`) stops the reading with an error that names
#' the row, counted from the first row of the stream. The chunks before it
#' stay in the model, and `summary(m)$seen` tells how far it got.
#'
#' @section Interrupts and errors:
#' A point is absorbed whole or not at all. The rows go to the native model
#' a few thousand at a time, and R acts on an interrupt (Ctrl-C, a time
#' limit) only between two of those calls, so an interrupted or failed
#' `update()` leaves the model exactly as if it had been fed only the rows
#' it absorbed: `summary(m)$seen` counts them, and `update()` says how many
#' rows of `x` it took, so the rest can be fed from there. The model can be
#' saved at any moment, also from a condition handler while `update()` is
#' being stopped.
#'
#' @section Costs:
#' Each point costs one exact radius search among the centers, the pull of
#' the centers found and the counts of their pairs; the index takes new,
#' moved and removed centers without a rebuild of the whole. Sweeps every
#' `gap` points scan the weights and remove the faded centers with their
#' relations; relation halvings (one per half-life) scan
#' the relations. A call costs nothing in proportion to the size of the
#' model beyond that, but each call has a fixed cost in R (checking and
#' converting its input) of some tens of microseconds: feeding one row per
#' call costs 60 to 90 times as much per point as feeding rows in one call
#' (about half a microsecond a point in 2-D), and batches of 100 rows about
#' 1.3 to 1.9 times as much.
#'
#' @param object A model made by [kelpvane()].
#' @param x Points, one per row: a numeric matrix or a data frame whose
#'   columns are all numeric (a data frame of no rows changes nothing); or a
#'   stream of them (see "Streams").
#' @param ... Unused; must be empty.
#' @param columns The names of the coordinate columns of `x`, or `NULL` (the
#'   default): before the model's first point every column of `x`, after it
#'   the model's coordinates. Other columns of a data frame, a file or a
#'   query are ignored. Coordinates must hold numbers: integer and double
#'   columns, and `bit64::integer64` ones (which databases give for large
#'   integers) as long as every value is a double exactly; any other kind
#'   (character, factor, `Date`, `POSIXct`, list) is refused by name.
#' @param skip_invalid `FALSE` (the default) refuses input with a missing or
#'   infinite value, or a value so far from the model's first point that
#'   squared distances could overflow, naming the first such row; `TRUE`
#'   skips those rows and counts them in the model's summary.
#' @param chunk_size Largest number of rows read at a time from a source
#'   that is read in chunks.
#' @param progress Show a progress bar in an interactive session when the
#'   input takes more than a couple of seconds (cli's `cli.progress_show_after`
#'   option). Nothing is ever printed otherwise.
#' @return The model, invisibly.
#' @export
#' @examples
#' s <- simulate_stream(n = 5000, k = 3, drift = 0.001, noise = 0.05, seed = 2)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[1:2500, 1:2])
#' update(m, s[2501:5000, 1:2])
#' m
#'
#' # The same stream from a CSV file, 1,000 rows at a time.
#' path <- tempfile(fileext = ".csv")
#' write.csv(s[, 1:2], path, row.names = FALSE)
#' from_file <- kelpvane(radius = 0.1)
#' update(from_file, path, chunk_size = 1000)
#'
#' # And from a database query.
#' if (requireNamespace("RSQLite", quietly = TRUE)) {
#'   db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
#'   DBI::dbWriteTable(db, "stream", s)
#'   res <- DBI::dbSendQuery(db, "SELECT x1, x2 FROM stream")
#'   from_db <- kelpvane(radius = 0.1)
#'   update(from_db, res, chunk_size = 1000)
#'   DBI::dbClearResult(res)
#'   DBI::dbDisconnect(db)
#' }
update.kelpvane <- function(object, x, ..., columns = NULL,
                            skip_invalid = FALSE, chunk_size = 10000,
                            progress = TRUE) {
  call <- rlang::current_env()
  if (...length() > 0) rlang::check_dots_empty()
  check_model(object)
  if (missing(x)) {
    cli::cli_abort("{.arg x} is missing, with no default.",
                   class = "kelpvane_bad_input", call = call)
  }
  check_flag(skip_invalid, "skip_invalid")
  check_number(chunk_size, "chunk_size", function(v) v >= 1 && v == trunc(v),
               "a positive whole number")
  check_flag(progress, "progress")
  wanted <- wanted_columns(object, columns, call)
  holder <- holder_of(object)
  show_progress <- progress && interactive()
  if (show_progress) {
    total <- if (is.matrix(x) || is.data.frame(x)) nrow(x) else NA
    bar <- cli::cli_progress_bar(
      "Clustering", total = total,
      format = if (is.na(total)) {
        "{cli::pb_spin} Clustering: {count(cli::pb_current)} rows | {cli::pb_elapsed}"
      } else {
        "Clustering {cli::pb_bar} {count(cli::pb_current)}/{count(cli::pb_total)} rows | ETA: {cli::pb_eta}"
      }
    )
  }
  # Counted from the model rather than as calls return, so that an interrupt
  # between a native call and its bookkeeping cannot make the count wrong.
  start <- rows_taken(holder)
  finished <- FALSE
  on.exit(if (!finished && (taken <- rows_taken(holder) - start) > 0) {
    cli::cli_inform(
      c("!" = "{.fn update} stopped after taking the first {count(taken)} {cli::qty(taken)}row{?s} of {.arg x}.",
        i = "The model holds exactly those; feed it the rest from row {count(taken + 1)}."),
      class = "kelpvane_stopped"
    )
  })
  read_chunks(x, chunk_size, wanted, function(chunk, before) {
    rows <- input_rows(object, chunk, "x", columns, call, before)
    if (!skip_invalid) check_rows(holder, rows, before, call)
    absorb_rows(holder, rows, skip_invalid, function() {
      if (show_progress) {
        cli::cli_progress_update(set = rows_taken(holder) - start, id = bar)
      }
    })
  }, call)
  finished <- TRUE
  invisible(object)
}

# Rows of update()'s input the model has absorbed or skipped so far.
rows_taken <- function(holder) {
  .Call(C_ModelField, holder, "seen") + .Call(C_ModelField, holder, "skipped")
}

# Rows go to the native model at most this many at a time: each call runs
# to its end, and R acts on an interrupt only between calls.
native_rows <- 4096L

# Feeds all rows of `rows` to the model, calling `took()` after every native
# call. The model ends its warm-up by itself when its buffer fills; what it
# reports of that end is told to the user.
absorb_rows <- function(holder, rows, skip_invalid, took) {
  names <- dimnames(rows)[[2L]]
  total <- dim(rows)[1L]
  first <- 1
  while (first <= total) {
    last <- min(total, first + native_rows - 1)
    n <- .Call(C_ModelAbsorb, holder, rows, first, last, skip_invalid,
               names)
    took()
    news <- attr(n, "warmup_news", exact = TRUE)
    if (!is.null(news)) tell_warmup_news(holder, news)
    first <- first + n
    # Rows are checked before they are fed, so the model takes them all.
    if (first <= last) {
      cli::cli_abort("The model stopped at a row it was given as usable.",
                     class = "kelpvane_internal")
    }
  }
}

# Warns of what the model reports of its warm-up: a radius it could not
# choose, and coordinates whose spreads differ by more than 100 times (the
# model says when they first do).
tell_warmup_news <- function(holder, news) {
  if (news$fallback) {
    seen <- .Call(C_ModelField, holder, "seen")
    radius <- .Call(C_ModelField, holder, "radius")
    units <- if (.Call(C_ModelField, holder, "scaled")) "standardized units" else "data units"
    cli::cli_warn(
      c("!" = "The first {count(seen)} points of the stream are all one point: no radius can be chosen from them.",
        i = "The model uses radius {radius} (in {units}); give {.arg radius} to {.fn kelpvane} to choose another."),
      class = "kelpvane_constant_warmup"
    )
  }
  if (news$spreads_differ) {
    spreads <- news$spreads
    positive <- spreads[spreads > 0]
    coordinates <- .Call(C_ModelField, holder, "coordinates")
    widest <- coordinates[which(spreads == max(positive))[1]]
    narrowest <- coordinates[which(spreads == min(positive))[1]]
    ratio <- max(positive) / min(positive)
    cli::cli_warn(
      c("!" = "The spreads of the coordinates differ {count(round(ratio))} times ({.field {widest}} against {.field {narrowest}}): with one radius in data units, the widest decide the clusters.",
        i = "Use {.code kelpvane(scale = TRUE)} to standardize the coordinates."),
      class = "kelpvane_spreads_differ"
    )
  }
}

check_flag <- function(x, name) {
  call <- rlang::caller_env()
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    cli::cli_abort("{.arg {name}} must be TRUE or FALSE, not {describe(x)}.",
                   class = "kelpvane_bad_argument", call = call)
  }
}

# Refuses the first row the model cannot absorb, counted over the whole input.
check_rows <- function(holder, rows, before, call) {
  problem <- .Call(C_ModelCheckRows, holder, rows)
  if (is.null(problem)) return()
  what <- switch(problem$problem,
    not_finite = "a missing or infinite value",
    too_far = "a value so far from the model's first point that squared distances could overflow"
  )
  cli::cli_abort(
    c("Row {count(before + problem$row)} of {.arg x} has {what}.",
      i = "Use {.code skip_invalid = TRUE} to skip such rows."),
    class = "kelpvane_bad_input", call = call
  )
}
