#' Evaluate a model on a stream, test then train
#'
#' Goes through `x` window by window. Each window's rows are first assigned
#' to macro-clusters with [predict()] by the model as it stands, which has
#' not seen them yet, and then fed to it with [update()]. So every row is
#' judged by a model trained only on the rows before it (prequential
#' evaluation), and the model ends as if `update()` had been given all of
#' `x` in windows of `window` rows.
#'
#' @param m A model made by [kelpvane()]; it is updated in place.
#' @param x Anything [update()] takes: points in memory, a CSV file, a
#'   connection or a database result. Streams are read one window at a time.
#' @param labels The true cluster of each row, to score the predictions
#'   against: `NULL` (the default) for none, a vector with one label per row
#'   of `x` (`NA` for noise), or a single string naming a column of `x` that
#'   holds them (that column is then not fed to the model; it may hold
#'   numbers or text, in memory, in a CSV file or in a database).
#' @param window Number of rows per window, or with `time` (passed on in
#'   `...`) a span of stream time: a [difftime], text such as `"1 hour"` (as
#'   [fading_rate()] reads it) or a number of clock units. A window by time
#'   holds the rows whose times fall in one span from the stream's first
#'   time on; spans without rows make no window.
#' @param assign How far a point may lie from the micro-cluster that labels
#'   it, as for [predict()][predict.kelpvane()]: `"reach"` (the default),
#'   `"radius"` or `"nearest"`.
#' @param columns The coordinate columns of `x`, as in [update()]: `NULL`
#'   (the default) for the model's coordinates, or before its first point
#'   every column but the labels. Other columns are ignored.
#' @param ... Passed on to [update()], for instance `time`, the rows' stream
#'   times (a column of `x` or a vector, as [update()] takes them), or
#'   `skip_invalid = TRUE`, which also skips the malformed lines of a CSV
#'   stream as [update()] does:
#'   each is judged as a row of missing values (predicted `NA`, skipped by
#'   the model), [skipped_lines()] lists them and a warning says how many.
#' @return A data frame of class `"kelpvane_evaluation"` with one row per
#'   window and the columns
#'   * `seen`: points the model has seen at the end of the window;
#'   * `micro_clusters`, `strong`, `macro_clusters`: the model's
#'     micro-clusters, strong ones among them, and macro-clusters at the end
#'     of the window;
#'   * `unassigned`: the share of the window's rows predicted `NA`;
#'   * `validity`: how well the model's macro-clusters at the end of the
#'     window fit clusters of dense points apart from each other, without
#'     labels: from -1 to 1, higher is better (see "Validity"); it is also
#'     `glance(m)$validity`;
#'   * `events`: how many event rows (appearances, disappearances, parts of
#'     splits and merges) the model's history confirmed during the window,
#'     `NA` for a model made with `history = FALSE`; [cluster_events()] with
#'     `after` and `until` lists them;
#'   * with labels, `ari`: the [adjusted_rand_index()] of the predictions
#'     against the labels (`NA` counting as a label of its own on both
#'     sides), and `purity`: the share of rows assigned to a macro-cluster
#'     whose label is the most common one in that macro-cluster (`NA` when
#'     no row was assigned).
#'
#'   It prints as a table, with the means over the windows (but the first,
#'   when its rows met a model that had seen nothing), and plots these
#'   measures over the stream; [tidy()][tidy.kelpvane_evaluation] gives the
#'   table as a plain data frame.
#' @section Validity:
#' The validity score judges the grouping of the strong micro-clusters, each
#' counting by its weight, the way density-based clustering validation
#' judges clusters of points: a macro-cluster is good when it is dense
#' throughout and separated from the others by sparser space.
#'
#' * A micro-cluster's *core distance* is the mean distance to its 8 nearest
#'   micro-clusters of its macro-cluster (the mean of inverse `d`-th powers
#'   in `d` dimensions, so the nearest count most), stretched by
#'   `(mean weight / its weight)^(1 / d)`: a light micro-cluster lies in
#'   sparser space than a heavy one as far from its neighbours. One alone in
#'   its macro-cluster takes the radius.
#' * The *reachability* of two micro-clusters is the largest of their
#'   distance and their two core distances.
#' * A macro-cluster's *sparseness* is the longest edge of its spanning tree
#'   by reachability (drawn over the edges to each micro-cluster's nearest
#'   neighbours and, where these leave it in pieces, the shortest links
#'   between the pieces); its *separation* is the lowest reachability from
#'   one of its micro-clusters to another macro-cluster's.
#' * Each macro-cluster scores `(separation - sparseness) / max(separation,
#'   sparseness)`, and the validity is the mean of these scores weighted by
#'   the macro-clusters' weights.
#'
#' So it lies from -1 to 1: near 1 when every macro-cluster is much denser
#' inside than the gap to its neighbours, near 0 or below when a
#' macro-cluster is cut through dense space or joins clusters across a gap.
#' A model with one macro-cluster scores -1, since nothing separates it from
#' anything: every grouping that separates something ranks above it. A
#' model without strong micro-clusters scores `NA`. Weak micro-clusters
#' (noise) take no part. The score is measured in the model's units (those
#' of `scale = TRUE` when it is set), costs a few nearest-neighbour
#' searches per strong micro-cluster and grows with their number, not with
#' the points seen. On moons, rings and blobs in 2 and 6 dimensions it ranks
#' the better of two models by the adjusted Rand index right on most pairs
#' whose indices differ by 0.3 or more (`bench/validity.R` in the package
#' sources).
#'
#' @export
#' @examples
#' s <- simulate_stream(n = 10000, k = 3, drift = 0.001, noise = 0.05, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' result <- evaluate_stream(m, s, labels = "label", window = 1000)
#' result
#' plot(result)
evaluate_stream <- function(m, x, labels = NULL, window = 1000,
                            assign = "reach", columns = NULL, ...) {
  check_model(m)
  call <- sys.call()
  arguments <- list(...)
  time <- arguments$time
  span <- window_span(window, time, call)
  if (is.null(span)) {
    check_number(window, "window",
                 function(v) v >= 1 && v == trunc(v) && v < 2^31,
                 "a positive whole number")
  }
  check_choice(assign, "assign", assign_rules, call)
  label_column <- is.character(labels) && length(labels) == 1
  if (!is.null(labels) && !(is.atomic(labels) || is.factor(labels))) {
    cli::cli_abort(
      "{.arg labels} must be NULL, a vector of labels or the name of a column of {.arg x}, not {describe(labels)}.",
      class = "kelpvane_bad_argument", call = call
    )
  }
  in_memory <- is.matrix(x) || is.data.frame(x)
  if (!is.null(labels) && !label_column && in_memory &&
      length(labels) != nrow(x)) {
    refuse_labels(labels, call)
  }
  wanted <- wanted_columns(m, columns, call)
  # A stream is read for its coordinates, its labels and its times.
  read <- if (label_column && !is.null(wanted)) union(wanted, labels) else wanted
  if (time_is_column(time) && !is.null(read)) read <- union(read, time)
  windows <- list()
  # Every window's update() starts a new record of skipped lines, so the
  # lines skipped while reading are kept here and recorded at the end.
  skip_invalid <- isTRUE(arguments[["skip_invalid"]])
  lines_skipped <- list()
  on.exit(keep_skipped_lines(m, lines_skipped))
  # A connection stopped part way is left after the rows the model took.
  holder <- holder_of(m)
  start <- rows_taken(holder)
  events_before <- events_so_far(holder)
  started_empty <- dimension(m) == 0
  judge <- function(part, truth, first) {
    # A vector of times goes with its window's rows.
    if (!is.null(time) && !time_is_column(time)) {
      arguments$time <- time[first - 1 + seq_len(nrow(part))]
    }
    withCallingHandlers({
      # Before its first point a model has nothing to predict from.
      predicted <- if (dimension(m) == 0) {
        rep(NA_integer_, nrow(part))
      } else {
        stats::predict(m, part, assign = assign, columns = columns)
      }
      do.call(stats::update, c(list(m, part, columns = columns), arguments))
    }, kelpvane_bad_input = function(e) {
      cli::cli_abort(
        "Rows {count(first)} to {count(first + nrow(part) - 1)} of {.arg x} were refused (row 1 below is row {count(first)} of {.arg x}).",
        parent = e, class = "kelpvane_bad_input", call = call
      )
    })
    windows[[length(windows) + 1]] <<- window_measures(m, predicted, truth)
  }
  # Labels are scored as codes, made once for each chunk or for all.
  codes <- if (!is.null(labels) && !label_column) label_codes(labels)
  by_time <- if (!is.null(span)) time_windows(span, time, judge, call)
  rows <- read_chunks(x, if (is.null(span)) window else arguments$chunk_size %||% 10000,
                      read, function(chunk, before) {
    truth <- codes
    if (label_column) {
      if (!labels %in% colnames(chunk)) {
        cli::cli_abort("{.arg x} has no column {.val {labels}} for {.arg labels}.",
                       class = "kelpvane_bad_input", call = call)
      }
      truth <- if (is.data.frame(chunk)) chunk[[labels]] else chunk[, labels]
      # Windows by time span chunks: they code each window's labels.
      if (is.null(by_time)) truth <- label_codes(truth)
      chunk <- chunk[, colnames(chunk) != labels, drop = FALSE]
    } else if (!is.null(labels) && length(labels) < before + nrow(chunk)) {
      refuse_labels(labels, call)
    }
    if (nrow(chunk) == 0) return()
    if (!is.null(by_time)) {
      part_truth <- if (label_column) truth else truth[before + seq_len(nrow(chunk))]
      return(by_time$add(chunk, part_truth, before))
    }
    # A matrix or data frame comes as one chunk: cut it into windows.
    for (start in seq(1, nrow(chunk), by = window)) {
      part <- start:min(nrow(chunk), start + window - 1)
      part_truth <- if (label_column) truth[part] else truth[before + part]
      judge(chunk[part, , drop = FALSE], part_truth, before + start)
    }
  }, call, as_is = if (label_column) labels else character(),
  skipped = if (skip_invalid) function(lines) {
    lines_skipped[[length(lines_skipped) + 1]] <<- lines
  }, taken = function() rows_taken(holder) - start,
  time = if (time_is_column(time)) time)
  if (!is.null(by_time)) by_time$finish()
  warn_skipped_lines(sum(vapply(lines_skipped, nrow, 1L)))
  if (!is.null(labels) && !label_column && length(labels) != rows) {
    refuse_labels(labels, call)
  }
  if (length(windows) == 0) {
    # No rows: the columns that windows would have had.
    windows <- list(lapply(window_measures(m, NA_integer_, if (!is.null(labels)) 1L),
                           function(value) value[0]))
  }
  # One data frame of all windows at the end: a data frame a window costs
  # more than the window's readings.
  out <- as.data.frame(lapply(stats::setNames(nm = names(windows[[1]])), function(name) {
    unlist(lapply(windows, `[[`, name))
  }))
  out$events_so_far <- diff(c(events_before, out$events_so_far))
  names(out)[names(out) == "events_so_far"] <- "events"
  structure(out, class = c("kelpvane_evaluation", "data.frame"),
            started_empty = started_empty)
}

refuse_labels <- function(labels, call) {
  cli::cli_abort(
    "{.arg labels} must have one label per row of {.arg x}; it has {count(length(labels))}.",
    class = "kelpvane_bad_argument", call = call
  )
}

# One row of the evaluation: the model at the end of a window, and how well
# the predictions made before it took the window in agree with the labels
# (as codes from label_codes()).
window_measures <- function(m, predicted, truth) {
  holder <- holder_of(m)
  macro <- macro_state(m, holder)$macro
  out <- list(
    seen = .Call(C_ModelField, holder, "seen"),
    micro_clusters = as.integer(micro_count(holder)),
    strong = length(macro),
    macro_clusters = macro_count(macro),
    unassigned = mean(is.na(predicted)),
    validity = validity_of(m, holder),
    events_so_far = events_so_far(holder)
  )
  if (!is.null(truth)) {
    # One table of predictions against labels gives both scores; the
    # unassigned rows are cluster 0, a label of their own.
    cluster <- predicted
    cluster[is.na(cluster)] <- 0L
    cells <- label_cells(cluster, truth)
    out$ari <- ari_of_cells(cells, length(predicted))
    out$purity <- purity(cells)
  }
  out
}

# How many event rows the model's history has confirmed since it began
# (those dropped for the cap too); NA for a model without a history.
events_so_far <- function(holder) {
  recorded <- .Call(C_ModelHistory, holder)
  if (is.null(recorded)) return(NA_real_)
  length(recorded$events$time) + recorded$dropped
}

# The density-based validity of the model's macro-clusters, from -1 to 1
# (see "Validity" in evaluate_stream()): NA without strong micro-clusters.
validity_of <- function(m, holder = holder_of(m)) {
  .Call(C_ModelValidity, holder)
}

# The share of assigned points whose label is the most common one in their
# cluster, from the cells of the table of clusters (0 for unassigned)
# against labels.
purity <- function(cells) {
  assigned <- cells$a != 0
  if (!any(assigned)) return(NA_real_)
  size <- cells$size[assigned]
  cluster <- cells$a[assigned]
  # The largest cell of each cluster comes first in this order.
  largest <- order(cluster, -size, method = "radix")
  sum(size[largest][!duplicated(cluster[largest])]) / sum(size)
}

#' @export
print.kelpvane_evaluation <- function(x, ...) {
  cat(sprintf("<kelpvane test-then-train evaluation> %s window%s, %s points seen\n",
              count(nrow(x)), if (nrow(x) == 1) "" else "s",
              count(if (nrow(x) > 0) x$seen[nrow(x)] else 0)))
  # A first window that met a model that had seen nothing is left out.
  skip_first <- !isFALSE(attr(x, "started_empty"))
  if (nrow(x) > skip_first) {
    later <- if (skip_first) x[-1, ] else x
    means <- c(sprintf("unassigned %.1f%%", 100 * mean(later$unassigned)),
               sprintf("validity %.3f", mean(later$validity, na.rm = TRUE)))
    if (!is.null(x$ari)) {
      means <- c(sprintf("ARI %.3f", mean(later$ari)),
                 sprintf("purity %.3f", mean(later$purity, na.rm = TRUE)),
                 means)
    }
    over <- if (skip_first) {
      sprintf("windows 2 to %s (the first meets an empty model)", count(nrow(x)))
    } else {
      sprintf("all %s windows", count(nrow(x)))
    }
    cat(sprintf("  mean over %s: %s\n", over, paste(means, collapse = ", ")))
  }
  if (nrow(x) > 0) {
    print(as.data.frame(unclass(x)), row.names = FALSE, digits = 3)
  }
  invisible(x)
}

#' Plot a test-then-train evaluation
#'
#' Draws the measures of [evaluate_stream()] against the points seen: the
#' numbers of micro-clusters (all and strong) and of macro-clusters, and the
#' shares and scores (unassigned rows, the validity and, with labels, the
#' adjusted Rand index and the purity), in three panels.
#'
#' @param x An evaluation made by [evaluate_stream()].
#' @param ... Further arguments passed to [plot.default()] for each panel.
#' @return `x`, invisibly.
#' @export
plot.kelpvane_evaluation <- function(x, ...) {
  if (nrow(x) == 0) {
    cli::cli_abort("The evaluation has no windows: there is nothing to plot.",
                   class = "kelpvane_bad_argument")
  }
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::par(mfrow = c(3, 1))
  # After mfrow, which shrinks the text of three panels to two thirds.
  graphics::par(cex = 0.9, mar = c(2.5, 4.5, 1, 1), mgp = c(2.5, 0.7, 0),
                oma = c(1.5, 0, 0, 0))
  seen <- x$seen
  panel <- function(series, ylab, ylim, colours) {
    graphics::plot(range(seen), ylim, type = "n", xlab = "", ylab = ylab,
                   axes = FALSE, ...)
    draw_axes()
    for (k in seq_along(series)) {
      graphics::lines(seen, series[[k]], type = "o", pch = 20, cex = 0.7,
                      col = colours[k], lwd = 1.5)
    }
    graphics::legend("top", legend = names(series), col = colours,
                     lwd = 1.5, bty = "n", cex = 0.9, horiz = TRUE)
  }
  colours <- grDevices::hcl.colors(3, "Dark 3")
  counts <- list("micro-clusters" = x$micro_clusters, strong = x$strong)
  panel(counts, "micro-clusters", c(0, max(x$micro_clusters) * 1.3), colours)
  panel(list("macro-clusters" = x$macro_clusters), "macro-clusters",
        c(0, max(x$macro_clusters, 1) * 1.3), colours[1])
  shares <- list(unassigned = x$unassigned, validity = x$validity)
  if (!is.null(x$ari)) shares <- c(shares, list(ARI = x$ari, purity = x$purity))
  panel(shares, "share or score", c(min(0, x$ari, x$validity, na.rm = TRUE), 1.3),
        grDevices::hcl.colors(length(shares), "Dark 3"))
  graphics::mtext("points seen", side = 1, outer = TRUE, line = 0.3,
                  cex = 0.8)
  invisible(x)
}

#' Tidy a test-then-train evaluation
#'
#' @param x An evaluation made by [evaluate_stream()].
#' @param ... Must be empty.
#' @return A plain data frame with one row per window: its number `window`,
#'   then the columns of the evaluation.
#' @export
#' @examples
#' s <- simulate_stream(n = 3000, k = 3, seed = 1)
#' result <- evaluate_stream(kelpvane(radius = 0.1), s, labels = "label")
#' tidy(result)
tidy.kelpvane_evaluation <- function(x, ...) {
  rlang::check_dots_empty()
  data.frame(window = seq_len(nrow(x)), as.data.frame(unclass(x)))
}
