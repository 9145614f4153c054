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
#' A CSV file given by its path, plain or compressed with gzip, is read by
#' the package itself: a gzip file of several members (as `cat a.gz b.gz`
#' makes) is read whole, each member's checksum and length checked, and a
#' line longer than `getOption("kelpvane.longest_line")` bytes (16 MiB by
#' default) is refused, with an error of class `"kelpvane_long_line"`, as
#' soon as that much of it is read. A FIFO may be given by its path too.
#'
#' A stream this package opened must end cleanly: a gzip or bzip2 file cut
#' short or corrupt, an xz file that does not decode to its end, a command of [pipe()]
#' that fails or is killed, and a database that fails while it is read stop
#' the reading with an error (of class `"kelpvane_incomplete_stream"` or
#' `"kelpvane_database_error"`, whose field `rows` counts the rows read);
#' the complete rows before the end stay in the model. A last line without
#' its newline is taken as a row only from a stream that ended cleanly, as
#' it may be half a row from a producer that died. The end of a connection
#' found open cannot be checked, as it is left open.
#'
#' Each chunk is checked before it is absorbed, as a matrix is. A refused
#' row (a missing value without `skip_invalid`) stops the reading with an
#' error that names the row, counted from the first row of the stream; a
#' malformed line stops it at that line (see "Malformed lines"). The rows
#' before it stay in the model, and `summary(m)$seen` tells how far it got.
#'
#' @section Malformed lines:
#' A CSV line is malformed when it has another number of fields than the
#' header, a field that is not a number, a blank inside a number (`1 2`,
#' which `read.csv()` would read as 12), a quote not closed on its line, a
#' NUL byte or invalid UTF-8. A number is what
#' `utils::read.csv(colClasses = "numeric")` reads as one, with the same
#' value: decimal and hexadecimal forms (`0x1A`, `0x1.8p1`), signs,
#' exponents, `Inf`, `infinity` and `NaN` in any case, blanks around it, and
#' also inside quotes; `NA` and an empty field are missing values. Lines of
#' nothing but blanks are no rows. Lines are counted in the file, the header
#' being line 1.
#'
#' Without `skip_invalid`, a malformed line stops the reading with an error
#' of class `kelpvane_bad_line` (and `kelpvane_bad_encoding` for a NUL byte
#' or invalid UTF-8) that names the line; the rows before it are in the
#' model. A connection found open is left just after that line, with the
#' header pushed back in front of the rest, so that `update()` on it again
#' goes on with the next line. With `skip_invalid = TRUE` the good rows are
#' absorbed in order, as if the stream held only them.
#'
#' A file with a UTF-16 or UTF-32 byte-order mark is decoded; a connection
#' should be opened with its encoding, as in `file(path, encoding =
#' "UTF-16")`.
#'
#' @section Stream times:
#' By default the model's clock counts the points it absorbs: each point
#' moves it by 1, and fading, sweeps and relation halvings follow that count.
#' With `time`, the clock reads each row's time in the stream instead (its
#' position in the whole stream, or a timestamp in the units `lambda` and
#' `gap` are meant in): a point at time `t` fades everything by
#' `2^(-lambda * (t - clock))`, and the halvings and sweeps of the whole
#' times between the last point and this one happen at their own times,
#' before it. Times 1, 2, 3, ... give the model of the count, bit for bit. A
#' model fed a part of a stream on the stream's times (a shard: the rows of
#' one key, one file of many) therefore fades exactly as the model of the
#' whole stream, and [merge()][merge.kelpvane()] can bring shards together.
#'
#' Times are numbers in the units `lambda` and `gap` are meant in, or
#' date-times as seconds since 1970-01-01 UTC: `POSIXct` values, `Date`
#' values (at midnight UTC), and ISO 8601 text such as `2024-03-01`,
#' `2024-03-01T12:30:05.25Z` or `2024-03-01 12:30+01:00` (a space or `T`
#' before the time, fractional seconds, `Z` or an offset; without one the
#' time is UTC), in a CSV file, a query or in memory. In a CSV file a time
#' that is neither a number nor such a stamp makes its line malformed.
#' [fading_rate()] gives `lambda` for a half-life such as `"6 hours"`.
#'
#' The first `update()` that gives a model points decides its clock: one
#' with `time` reads stream times from then on and needs `time` in every
#' later `update()`; one without never takes it. Times must be finite
#' numbers from 0 to 2^53, never decreasing, within a call and from one call
#' to the next; a time before the one of the row before it is refused naming
#' both. A model choosing its radius takes no times: give [kelpvane()] a
#' `radius`. A
#' vector of times is matched to the rows in the order they are read; where
#' malformed lines of a file are skipped (`skip_invalid = TRUE`), give the
#' times as a column, which stays with its row. With `skip_invalid = TRUE`
#' a row without a time is skipped, and every row kept keeps its own time.
#' Points that share a time which is a multiple of
#' `gap` and go to different shards are the one case where shards can fade
#' differently from the whole stream (the sweep falls between them there).
#'
#' @section Interrupts and errors:
#' A point is absorbed whole or not at all. The rows go to the native model
#' a few thousand at a time, and R acts on an interrupt (Ctrl-C, a time
#' limit) only between two of those calls, so an interrupted or failed
#' `update()` leaves the model exactly as if it had been fed only the rows
#' it absorbed: `summary(m)$seen` counts them, and `update()` says how many
#' rows of `x` it took, so the rest can be fed from there. A connection
#' found open (in text mode) is left just after the last row taken, with the
#' header pushed back in front of the rest, so that `update()` on it again
#' goes on from there (an interrupt while lines are being read lands once
#' they are read). Running out of
#' memory in the native model is such a failure too, an error of class
#' `"kelpvane_out_of_memory"` after which the model holds the rows before the
#' one it could not absorb. The model can be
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
#' model beyond that, but each call has a fixed cost in R (checking its
#' arguments and matching its columns). One row of a double matrix whose
#' columns are the model's coordinates (or unnamed) takes a short way, yet
#' feeding one row per call still costs about 15 times as much per point as
#' feeding rows in calls of thousands (some 6 against 0.4 microseconds in
#' 2-D with 1,300 micro-clusters), and calls of 100 rows about 2 to 3 times
#' as much (`bench/clusterer-throughput.R`).
#'
#' @param object A model made by [kelpvane()].
#' @param x Points, one per row: a numeric matrix or a data frame whose
#'   coordinate columns (see `columns`) are numeric (a data frame of no rows
#'   changes nothing); or a stream of them (see "Streams").
#' @param ... Unused; must be empty.
#' @param columns The names of the coordinate columns of `x`, or `NULL` (the
#'   default): before the model's first point every column of `x`, after it
#'   the model's coordinates. Other columns of a data frame, a file or a
#'   query are ignored. Coordinates must hold numbers: integer and double
#'   columns, and `bit64::integer64` ones (which databases give for large
#'   integers) as long as every value is a double exactly; any other kind
#'   (character, factor, `Date`, `POSIXct`, list) is refused by name.
#' @param time `NULL` (the default: the clock counts points), or the stream
#'   time of each row: a vector with one element per row of `x` (over the
#'   whole stream when `x` is read in chunks) of numbers, date-times
#'   (`POSIXct`), dates or ISO 8601 text, or the name of such a column of
#'   `x`, which is then not a coordinate. See "Stream times".
#' @param skip_invalid `FALSE` (the default) refuses input with a missing or
#'   infinite value, or a value so far from the model's first point that
#'   squared distances could overflow, naming the first such row, and a
#'   malformed line of a CSV stream (see "Malformed lines"); `TRUE` skips
#'   those rows and lines and counts them in the model's summary, lists the
#'   skipped lines in [skipped_lines()] and warns once how many there were.
#' @param chunk_size Largest number of rows read at a time from a source
#'   that is read in chunks.
#' @param progress Show a progress bar in an interactive session when the
#'   input takes more than a couple of seconds (cli's `cli.progress_show_after`
#'   option): rows of a total in memory, bytes of a file's size (with an
#'   estimate of the time left), rows read from other streams. It is cleared
#'   when `update()` returns. Nothing is ever printed otherwise.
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
update.kelpvane <- function(object, x, ..., columns = NULL, time = NULL,
                            skip_invalid = FALSE, chunk_size = 10000,
                            progress = TRUE) {
  # One row of a double matrix with the model's coordinates as its columns
  # (or unnamed, of the model's width) goes straight to the native model,
  # which takes it unless it needs the careful way below: a row to refuse
  # or skip, a model still warming up, a model that cannot be used.
  # The native call checks the model and the flags: each R call here costs
  # about as much as the native step.
  if (!missing(x) && is.null(columns) && is.null(time) && missing(chunk_size) &&
      ...length() == 0L &&
      .Call(C_ModelAbsorbRow, object, x, skip_invalid, progress)) {
    return(invisible(object))
  }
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
  check_clock_kind(holder, time, call)
  if (time_is_column(time) && time %in% columns) {
    cli::cli_abort(
      c("{.arg time} names {.val {time}}, which {.arg columns} lists too.",
        i = "The time column is read beside the coordinates: leave it out of {.arg columns}."),
      class = "kelpvane_bad_time", call = call
    )
  }
  vector_time <- !is.null(time) && !time_is_column(time)
  if (vector_time && (is.matrix(x) || is.data.frame(x)) && length(time) != nrow(x)) {
    refuse_time_length(length(time), nrow(x), call)
  }
  latest <- .Call(C_ModelField, holder, "latest_time")
  show_progress <- progress && interactive()
  if (show_progress) {
    # Rows in memory, bytes of a file: a total and an estimate where the
    # size is known; a count of rows for other streams.
    file_size <- if (is.character(x) && length(x) == 1) file.size(x)
    by_bytes <- isTRUE(file_size > 0)
    rows_done <- 0
    total <- if (is.matrix(x) || is.data.frame(x)) nrow(x) else if (by_bytes) file_size else NA
    bar <- cli::cli_progress_bar(
      "Clustering", total = total, clear = TRUE,
      format = if (by_bytes) {
        "Clustering {cli::pb_bar} {cli::pb_current_bytes}/{cli::pb_total_bytes}, {count(rows_done)} rows | ETA: {cli::pb_eta}"
      } else if (is.na(total)) {
        "{cli::pb_spin} Clustering: {count(cli::pb_current)} rows | {cli::pb_elapsed}"
      } else {
        "Clustering {cli::pb_bar} {count(cli::pb_current)}/{count(cli::pb_total)} rows | ETA: {cli::pb_eta}"
      }
    )
    # Ended before anything else is said on the way out, so that it is
    # cleared first.
    on.exit(cli::cli_progress_done(id = bar), add = TRUE)
  }
  # Counted from the model rather than as calls return, so that an interrupt
  # between a native call and its bookkeeping cannot make the count wrong.
  start <- rows_taken(holder)
  finished <- FALSE
  # An error that names the row or line it stopped at says how far the
  # reading got, and nothing more is said; an interrupt or another failure
  # is told here.
  told <- FALSE
  # Points in memory can be fed again from the row after the last taken; a
  # stream goes on from wherever its source stands, which its error says.
  in_memory <- is.matrix(x) || is.data.frame(x)
  on.exit(if (!finished && !told && (taken <- rows_taken(holder) - start) > 0) {
    cli::cli_inform(
      c("!" = "{.fn update} stopped after taking the first {count(taken)} {cli::qty(taken)}row{?s} of {.arg x}.",
        i = if (in_memory) {
          "The model holds exactly those; feed it the rest from row {count(taken + 1)}."
        } else {
          "The model holds exactly those."
        }),
      class = "kelpvane_stopped"
    )
  }, add = TRUE)
  log <- skip_log(object)
  missing_rows <- 0
  # A time column is read beside the coordinates, and is not one of them.
  read <- withCallingHandlers(read_chunks(x, chunk_size, time_column(wanted, time), function(chunk, before) {
    times <- chunk_times(chunk, time, before, latest, skip_invalid, call)
    position <- attr(chunk, "position")
    lines <- attr(chunk, "lines")
    malformed <- attr(chunk, "malformed")
    if (time_is_column(time)) chunk <- chunk[, colnames(chunk) != time, drop = FALSE]
    if (length(times) > 0) latest <<- times[length(times)]
    rows <- input_rows(object, chunk, "x", columns, call, before)
    # Assigning to no rows would still copy them all.
    untimed <- attr(times, "untimed")
    if (length(untimed) > 0) rows[untimed, ] <- NA
    attributes(times) <- NULL
    if (!is.null(lines)) {
      missing <- which(!malformed & !is.finite(rowSums(rows)))
      if (length(missing) > 0) {
        log$add(data.frame(line = lines[missing], field = NA_integer_,
                           reason = "a missing value"))
        missing_rows <<- missing_rows + length(missing)
      }
    }
    if (!skip_invalid) check_rows(holder, rows, before, call)
    absorb_rows(holder, rows, skip_invalid, times, function() {
      if (show_progress) {
        rows_done <<- rows_taken(holder) - start
        if (!by_bytes) cli::cli_progress_update(set = rows_done, id = bar)
      }
    })
    if (show_progress && by_bytes && !is.null(position)) {
      cli::cli_progress_update(set = position, id = bar)
    }
  }, call, skipped = if (skip_invalid) log$add,
  taken = function() rows_taken(holder) - start,
  time = if (time_is_column(time)) time),
  error = function(e) {
    told <<- inherits(e, c("kelpvane_bad_input", "kelpvane_bad_time",
                           "kelpvane_incomplete_stream", "kelpvane_database_error"))
  })
  if (vector_time && length(time) != read) {
    refuse_time_length(length(time), read, call)
  }
  finished <- TRUE
  warn_skipped_lines(log$count(), missing_rows)
  invisible(object)
}

refuse_time_length <- function(times, rows, call) {
  cli::cli_abort(
    "{.arg time} has {count(times)} {cli::qty(times)}element{?s}, but {.arg x} has {count(rows)} {cli::qty(rows)}row{?s}.",
    class = "kelpvane_bad_time", call = call
  )
}

time_column <- function(wanted, time) {
  if (time_is_column(time) && !is.null(wanted)) c(wanted, time) else wanted
}

# A model's clock counts its points or reads the stream times given with
# them: the first update() that gives the model a point decides, and every
# later one must do the same.
check_clock_kind <- function(holder, time, call) {
  on_times <- .Call(C_ModelField, holder, "stream_times") == 1L
  fed <- .Call(C_ModelField, holder, "seen") > 0
  if (is.null(time)) {
    if (on_times) {
      cli::cli_abort(
        c("{.arg time} is missing, but the model's clock reads stream times.",
          i = "Give every update of this model the stream times of its rows."),
        class = "kelpvane_bad_time", call = call
      )
    }
    return()
  }
  if (fed && !on_times) {
    cli::cli_abort(
      c("{.arg time} is given, but the model's clock counts its points.",
        i = "A model takes stream times from its first point on or never."),
      class = "kelpvane_bad_time", call = call
    )
  }
  if (.Call(C_ModelField, holder, "choosing_radius")) {
    cli::cli_abort(
      c("{.arg time} needs a model with a radius.",
        i = "Give {.fn kelpvane} a {.arg radius}, for instance from {.fn suggest_radius} on a sample."),
      class = "kelpvane_bad_time", call = call
    )
  }
  valid <- (is.character(time) && length(time) == 1 && !is.na(time)) ||
    (is.atomic(time) && is.null(dim(time)) && !is.logical(time))
  if (!valid) {
    cli::cli_abort(
      "{.arg time} must be NULL, a vector of times or the name of a column of {.arg x}, not {describe(time)}.",
      class = "kelpvane_bad_time", call = call
    )
  }
}

# Whether `time` names a column rather than giving the times.
time_is_column <- function(time) is.character(time) && length(time) == 1

# The stream times of the rows of `chunk`, which follows `before` rows of
# the input; NULL when the clock counts points. They must be finite, in
# order, and not before `latest`, the last time the model was given. With
# `skip_invalid`, a row without a time (a skipped line, a missing value)
# keeps the time before it and is named in the attribute "untimed", for
# the caller to skip.
chunk_times <- function(chunk, time, before, latest, skip_invalid, call) {
  if (is.null(time)) return(NULL)
  n <- NROW(chunk)
  times <- given_times(chunk, time, before, call)
  untimed <- which(is.na(times))
  # A row without a time is skipped where it stands: it keeps the clock.
  if (skip_invalid && length(untimed) > 0) times <- carried_forward(times, latest)
  bad <- which(!(is.finite(times) & times >= 0 & times < 2^53 &
                   times >= c(latest, times[-n])))[1]
  if (!is.na(bad)) refuse_time(times, bad, before, latest, call)
  structure(times, untimed = if (skip_invalid) untimed else integer())
}

# The times of the rows of `chunk` (after `before` rows of the input) as
# numbers: from its column `time`, or from the vector `time`.
given_times <- function(chunk, time, before, call) {
  n <- NROW(chunk)
  if (time_is_column(time)) {
    if (!time %in% colnames(chunk)) {
      cli::cli_abort("{.arg time} names no column of {.arg x}: {.val {time}}.",
                     class = "kelpvane_bad_time", call = call)
    }
    values <- if (is.data.frame(chunk)) chunk[[time]] else chunk[, time]
    # The name goes into a cli message: its braces are doubled.
    what <- sprintf("The {.arg time} column %s",
                    gsub("([{}])", "\\1\\1", encodeString(time, quote = "\"")))
  } else {
    if (length(time) < before + n) {
      cli::cli_abort(
        "{.arg time} has {count(length(time))} {cli::qty(length(time))}element{?s}, but {.arg x} has more rows.",
        class = "kelpvane_bad_time", call = call
      )
    }
    values <- time[before + seq_len(n)]
    what <- "{.arg time}"
  }
  stream_seconds(values, what, before, call)
}

# `values` with each NA replaced by the value before it (`first` before
# the first).
carried_forward <- function(values, first) {
  known <- !is.na(values)
  ifelse(known, values, c(first, values[known])[cumsum(known) + 1])
}

# Stream times as seconds (or the numbers given): numbers, date-times,
# dates, durations and ISO 8601 text. `what` names them in messages.
stream_seconds <- function(values, what, before, call) {
  if (!is.null(dim(values))) values <- values[, 1]
  if (inherits(values, "POSIXt")) return(as.double(as.POSIXct(values)))
  if (inherits(values, "Date")) return(as.double(values) * 86400)
  if (inherits(values, "difftime")) return(as.double(values, units = "secs"))
  if (inherits(values, "integer64")) return(as.double(values))
  if (is.character(values)) {
    seconds <- .Call(C_ParseTimestamps, values)
    bad <- which(is.na(seconds) & !is.na(values))[1]
    if (!is.na(bad)) {
      cli::cli_abort(
        c(paste(what, "must hold numbers, date-times or ISO 8601 times."),
          x = "Row {count(before + bad)} has {.val {values[bad]}}.",
          i = "An ISO 8601 time reads like {.val 2024-03-01T12:30:05Z}; one without an offset is taken as UTC."),
        class = "kelpvane_bad_time", call = call
      )
    }
    return(seconds)
  }
  if (is.numeric(values) && !is.object(values)) return(as.double(values))
  kind <- if (is.object(values)) sprintf("a %s", class(values)[1]) else describe(values)
  cli::cli_abort(
    c(paste(what, "must hold numbers, date-times (POSIXct), dates or ISO 8601 text."),
      x = "It is {kind}."),
    class = "kelpvane_bad_time", call = call
  )
}

refuse_time <- function(times, bad, before, latest, call) {
  time <- times[bad]
  row <- before + bad
  problem <- if (!is.finite(time)) {
    "Times must be finite numbers from 0 to 2^53; give {.code skip_invalid = TRUE} to skip rows without one."
  } else if (time < 0 || time >= 2^53) {
    "Times must be from 0 (1970-01-01 UTC for date-times) to 2^53."
  } else if (bad == 1 && before == 0) {
    "Times never go back: the model's clock stands at {number_text(latest)}."
  } else {
    "Times never go back: row {count(row - 1)} has time {number_text(c(latest, times)[bad])}."
  }
  cli::cli_abort(
    c("Row {count(row)} of {.arg x} has time {number_text(time)}.", i = problem),
    class = "kelpvane_bad_time", call = call
  )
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
absorb_rows <- function(holder, rows, skip_invalid, times, took) {
  names <- dimnames(rows)[[2L]]
  total <- dim(rows)[1L]
  first <- 1
  while (first <= total) {
    last <- min(total, first + native_rows - 1)
    n <- .Call(C_ModelAbsorb, holder, rows, first, last, skip_invalid,
               names, times)
    took()
    news <- attr(n, "warmup_news", exact = TRUE)
    if (!is.null(news)) tell_warmup_news(holder, news)
    misfit <- attr(n, "misfit_news", exact = TRUE)
    if (!is.null(misfit)) tell_misfit(holder, misfit)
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

# Warns, once in a model's life, of the first window of recent points that
# no longer fit a radius that does not adapt.
tell_misfit <- function(holder, misfit) {
  units <- if (.Call(C_ModelField, holder, "scaled")) "standardized units" else "data units"
  radius <- signif(misfit$radius, 3)
  what <- if (misfit$too_small) {
    "found no micro-cluster within the radius {radius} ({units}): it is too small for them"
  } else {
    "lay within a quarter of the radius {radius} ({units}) of their nearest micro-cluster: it is too large for them"
  }
  share <- sprintf("%.0f%%", 100 * misfit$share)
  cli::cli_warn(
    c("!" = paste("{share} of the {count(misfit$points)} points before clock {count(misfit$clock)}", what, "(did the data change units?)."),
      i = "{.code kelpvane(radius = \"adaptive\")} chooses the radius again from recent points when they no longer fit it."),
    class = "kelpvane_radius_misfit"
  )
}

# Refuses the first row the model cannot absorb, counted over the whole input.
check_rows <- function(holder, rows, before, call) {
  problem <- .Call(C_ModelCheckRows, holder, rows)
  if (is.null(problem)) return()
  values <- rows[problem$row, ]
  column <- colnames(rows)[which(!is.finite(values))[1]]
  what <- switch(problem$problem,
    not_finite = sprintf("a missing or infinite value in column %s",
                         encodeString(column, quote = "`")),
    too_far = "a value so far from the model's first point that squared distances could overflow"
  )
  cli::cli_abort(
    c("Row {count(before + problem$row)} of {.arg x} has {what}.",
      i = "Use {.code skip_invalid = TRUE} to skip such rows."),
    class = "kelpvane_bad_input", call = call
  )
}
