# Windows of evaluate_stream() by a span of stream time.

# The span of a window given as a duration, in clock units; NULL for a
# window given as a count of rows.
window_span <- function(window, time, call) {
  by_count <- is.numeric(window) && !is.object(window)
  if (by_count) return(NULL)
  if (is.null(time)) {
    cli::cli_abort(
      c("{.arg window} is a span of time ({describe(window)}), but no {.arg time} is given.",
        i = "Pass the rows' stream times with {.code time =}, or give {.arg window} as a number of rows."),
      class = "kelpvane_bad_argument", call = call
    )
  }
  duration_seconds(window, "window", call)
}

# Collects the rows of a stream into windows of `span` clock units from its
# first time on, and hands each whole window to `judge(rows, truth, first)`
# (`first` its first row in the stream, `truth` the codes of its labels).
# add() takes a chunk, its labels and the rows before it; a window is judged once a row past its end
# arrives, and the last one by finish(). A row without a time (skipped)
# stays in the window of the row before it.
time_windows <- function(span, time, judge, call) {
  pending <- NULL
  origin <- NULL
  add <- function(chunk, truth, before) {
    times <- given_times(chunk, time, before, call)
    origin <<- origin %||% times[!is.na(times)][1]
    held <- if (is.null(pending)) NA else pending$window[length(pending$window)]
    window <- carried_forward(floor((times - origin) / span), held)
    if (!is.null(pending)) {
      chunk <- rbind(pending$rows, chunk)
      truth <- c(pending$truth, truth)
      window <- c(pending$window, window)
      before <- pending$first - 1
    }
    # The windows of the rows in order; the last may go on in the next chunk.
    ends <- c(which(diff(window) != 0), length(window))
    starts <- c(1, utils::head(ends, -1) + 1)
    for (k in seq_along(ends)[-length(ends)]) {
      part <- starts[k]:ends[k]
      judge(chunk[part, , drop = FALSE], codes_of(truth[part]), before + starts[k])
    }
    last <- starts[length(starts)]:length(window)
    pending <<- list(rows = chunk[last, , drop = FALSE], truth = truth[last],
                     window = window[last], first = before + last[1])
  }
  finish <- function() {
    if (!is.null(pending)) judge(pending$rows, codes_of(pending$truth), pending$first)
  }
  codes_of <- function(labels) if (!is.null(labels)) label_codes(labels)
  list(add = add, finish = finish)
}
