#' Feed points to a stream clustering model
#'
#' Absorbs the rows of `x` one at a time, in order, by the per-point step
#' described in [kelpvane()]. The model is changed in place, so the result
#' need not be assigned.
#'
#' The first row fixes the model's dimension and its coordinate names (the
#' column names of `x`, or `x1`, `x2`, ... without them). Unless
#' `skip_invalid = TRUE`, the rows of each chunk are checked before the first
#' of them is absorbed, so refused in-memory input leaves the model as it was.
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
#' model beyond that, so feeding points one call at a time is about as
#' cheap as feeding them in batches.
#'
#' @param object A model made by [kelpvane()].
#' @param x Points, one per row: a numeric matrix or a data frame whose
#'   columns are all numeric.
#' @param ... Unused; must be empty.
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
update.kelpvane <- function(object, x, ..., skip_invalid = FALSE,
                            chunk_size = 10000, progress = TRUE) {
  call <- sys.call()
  if (...length() > 0) rlang::check_dots_empty()
  check_model(object)
  check_flag(skip_invalid, "skip_invalid")
  check_number(chunk_size, "chunk_size", function(v) v >= 1 && v == trunc(v),
               "a positive whole number")
  check_flag(progress, "progress")
  holder <- holder_of(object)
  show_progress <- progress && interactive()
  if (show_progress) {
    total <- if (is.matrix(x) || is.data.frame(x)) nrow(x) else NA
    bar <- cli::cli_progress_bar("Clustering", total = total)
  }
  taken <- 0
  finished <- FALSE
  on.exit(if (!finished && taken > 0) {
    cli::cli_inform(
      c("!" = "{.fn update} stopped after taking the first {count(taken)} {cli::qty(taken)}row{?s} of {.arg x}.",
        i = "The model holds exactly those; feed it the rest from row {count(taken + 1)}."),
      class = "kelpvane_stopped"
    )
  })
  read_chunks(x, chunk_size, function(chunk, before) {
    rows <- input_rows(object, chunk, "x", call)
    if (!skip_invalid) check_rows(holder, rows, before, call)
    absorb_rows(holder, rows, skip_invalid, function(n) {
      taken <<- taken + n
      if (show_progress) cli::cli_progress_update(set = taken, id = bar)
    })
  }, call)
  finished <- TRUE
  invisible(object)
}

# Rows go to the native model at most this many at a time: each call runs
# to its end, and R acts on an interrupt only between calls.
native_rows <- 4096L

# Feeds all rows of `rows` to the model, telling `took(n)` after every native
# call. A model choosing its radius stops taking rows when its buffer is
# full; it then chooses the radius and goes on.
absorb_rows <- function(holder, rows, skip_invalid, took) {
  names <- dimnames(rows)[[2L]]
  total <- dim(rows)[1L]
  first <- 1
  while (first <= total) {
    last <- min(total, first + native_rows - 1)
    n <- .Call(native$ModelAbsorb, holder, rows, first, last, skip_invalid,
               names)
    took(n)
    first <- first + n
    if (first <= last) end_warmup(holder)
  }
}

# Chooses the radius from the buffered points and absorbs them with it; when
# they cannot decide one, the buffer doubles, so that the choice is made at
# the same point however the stream is cut.
end_warmup <- function(holder) {
  radius <- choose_radius(.Call(native$ModelBuffer, holder))
  if (is.na(radius)) {
    .Call(native$ModelDoubleWarmup, holder)
  } else {
    .Call(native$ModelSetRadius, holder, radius)
  }
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    cli::cli_abort("{.arg {name}} must be TRUE or FALSE, not {describe(x)}.",
                   class = "kelpvane_bad_argument", call = sys.call(-1))
  }
}

# Refuses the first row the model cannot absorb, counted over the whole input.
check_rows <- function(holder, rows, before, call) {
  problem <- .Call(native$ModelCheckRows, holder, rows)
  if (problem[1] == 0) return()
  what <- if (problem[2] == 1) {
    "a missing or infinite value"
  } else {
    "a value so far from the model's first point that squared distances could overflow"
  }
  cli::cli_abort(
    c("Row {count(before + problem[1])} of {.arg x} has {what}.",
      i = "Use {.code skip_invalid = TRUE} to skip such rows."),
    class = "kelpvane_bad_input", call = call
  )
}
