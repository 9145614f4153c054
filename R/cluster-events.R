#' Events between a model's checkpoints
#'
#' At every checkpoint a model made with `history = TRUE` compares its
#' macro-clusters with those of the last checkpoint through the weight of the
#' strong micro-clusters they share: each strong micro-cluster counts for the
#' macro-cluster it was in then, and one that was not strong then for that of
#' the nearest micro-cluster that was, within the longest labelling reach of
#' [predict()] (4 radii); the weights of the last checkpoint are faded to
#' this one. Then:
#'
#' * `appear`: a new number, less than a quarter of whose weight comes from
#'   the last checkpoint's macro-clusters (`from` is `NA`);
#' * `disappear`: a number gone, less than a quarter of whose faded weight
#'   goes on into this checkpoint's macro-clusters (`to` is `NA`);
#' * `split`: a macro-cluster's weight goes on into two or more of them,
#'   each with at least a fifth of what goes on: one row per part, all with
#'   the same `from`;
#' * `merge`: two or more macro-clusters each give at least a fifth of one's
#'   weight: one row per part, all with the same `to`.
#'
#' An event waits for the next checkpoint to confirm it: a split whose parts
#' merge again there, a merge that splits again and an appearance that
#' disappears again are not reported, so a cluster that wavers across the
#' grouping's thresholds once is no split and merge. So `cluster_events()`
#' lists the events up to the second last checkpoint, each at the time it
#' happened. The last 500 event rows are kept; older ones are dropped, and
#' their count is the attribute `dropped`.
#'
#' @param model A model made by [kelpvane()].
#' @param after,until Stream times: the events after `after` and up to
#'   `until` (all of them by default), for a window of the stream.
#' @return A data frame of class `"kelpvane_events"`: `time` (the checkpoint
#'   at which it happened), `event` (`"appear"`, `"disappear"`, `"split"` or
#'   `"merge"`), `from`, `to` (macro-cluster numbers, `NA` for none) and
#'   `weight` (the weight the row is about: what the part shares, or the
#'   whole cluster's that appears or disappears). A model made with
#'   `history = FALSE` refuses with an error of class
#'   `kelpvane_no_history`.
#' @seealso [cluster_history()]
#' @export
#' @examples
#' s <- simulate_stream(n = 6000, k = 3, drift = 0.5, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[, 1:2])
#' cluster_events(m)
cluster_events <- function(model, after = -Inf, until = Inf) {
  check_model(model)
  check_number(after, "after", function(x) TRUE, "a number")
  check_number(until, "until", function(x) TRUE, "a number")
  events <- events_frame(recorded_history(model))
  within <- events$time > after & events$time <= until
  if (all(within)) return(events)
  structure(events[within, , drop = FALSE], dropped = attr(events, "dropped"))
}

# The events of what the native model recorded, as a data frame.
events_frame <- function(recorded) {
  e <- recorded$events
  out <- data.frame(time = e$time, event = event_kinds[e$kind], from = e$from,
                    to = e$to, weight = e$weight)
  attr(out, "dropped") <- recorded$dropped
  class(out) <- c("kelpvane_events", "data.frame")
  out
}

# The events in the order the native model codes them.
event_kinds <- c("appear", "disappear", "split", "merge")

#' @export
print.kelpvane_events <- function(x, ...) {
  dropped <- attr(x, "dropped")
  cat(sprintf("<kelpvane events> %d rows%s\n", nrow(x),
              if (dropped > 0) sprintf(" (%.0f older rows dropped)", dropped) else ""))
  print(as.data.frame(unclass(x)[names(x)]), ...)
  invisible(x)
}

