#' kelpvane: exact online clustering of data streams
#'
#' kelpvane clusters points that arrive one at a time, such as readings from
#' sensors, events from a log or rows of a file too large to hold in memory,
#' and keeps up with clusters that move, appear and fade. A model keeps
#' *micro-clusters* (small groups of nearby points, each a center with a
#' weight that fades with time) and groups the strong ones into
#' *macro-clusters* around the peaks of their density. Its state stays small
#' whatever the length of the stream, it can be read at any point of the
#' stream, and it can be saved and carried on later.
#'
#' @section Main verbs:
#' * [kelpvane()] makes an empty model; its help page tells how the model
#'   works and how to choose its parameters. Without a `radius`, the model
#'   chooses one from the first points of the stream, by the rule that
#'   [suggest_radius()] applies to any sample of the data.
#' * [update()][update.kelpvane()] feeds it points, processed one at a time
#'   in order: rows in memory, or a stream read in chunks from a CSV file, a
#'   connection or a database query.
#' * [predict()][predict.kelpvane()] gives the macro-cluster of new points
#'   without changing the model; [evaluate_stream()] judges a model window
#'   by window as the stream goes by (test, then train).
#' * [micro_clusters()] and [macro_clusters()] list what the model has found;
#'   `print()`, [summary()][summary.kelpvane()] and
#'   [plot()][plot.kelpvane()] show it; [tidy()][tidy.kelpvane()],
#'   [glance()][glance.kelpvane()] and [augment()][augment.kelpvane()] give
#'   it as data frames, as broom does for other models.
#' * [skipped_lines()] lists the malformed lines of a CSV stream that
#'   `update(skip_invalid = TRUE)` skipped.
#' * [copy_model()] makes an independent copy of a model;
#'   [merge()][merge.kelpvane()] brings the models of shards of one stream
#'   together, and [fit_shards()] fits them on the workers of a `future` plan.
#' * [simulate_stream()] makes streams of drifting Gaussian clusters to try
#'   it on, and [adjusted_rand_index()] scores a clustering against the truth.
#'
#' @section Where to start:
#' ```
#' s <- simulate_stream(n = 5000, k = 3, noise = 0.05, seed = 1)
#' m <- kelpvane()
#' update(m, s[c("x1", "x2")])
#' m
#' plot(m, data = s[c("x1", "x2")])
#' ```
#' Points are the rows of a numeric matrix or a data frame. The first
#' [update()][update.kelpvane()] fixes the model's coordinates: the columns
#' named by its `columns` argument, or else all of them; later input is
#' matched to them by name, and its other columns are ignored. A model lives in native memory and `update()` changes it in place,
#' so nothing needs assigning; `m2 <- m` gives a second name for the same
#' model, and [copy_model()] an independent copy. `saveRDS()` and
#' `readRDS()` save and reload it.
#'
#' The vignettes `vignette("clustering-a-stream", package = "kelpvane")` and
#' `vignette("shards", package = "kelpvane")` walk through streams, files,
#' databases, evaluation, saving and shards. The script
#' `system.file("examples", "cluster-stream.R", package = "kelpvane")`
#' clusters a drifting stream from end to end, scores it and draws it.
#'
#' @docType package
#' @name kelpvane-package
#' @aliases kelpvane-package
#' @useDynLib kelpvane, .registration = TRUE, .fixes = "C_"
#' @importFrom Rcpp evalCpp
NULL
