#' Fit one model per partition on parallel workers, and merge them
#'
#' `fit_shards()` feeds each partition of a stream to its own copy of
#' `model` on the workers of the current [future][future::plan] plan, and
#' returns the [merge][merge.kelpvane()] of the models they send back. Any
#' plan works: `future::multisession` on this machine, `future::cluster` over
#' SSH, `future.batchtools` on Slurm or SGE; under the default sequential
#' plan the partitions are fitted one after another in this R session.
#'
#' Each worker needs kelpvane installed. What a partition holds is shipped to
#' its worker, so partitions that are file paths or queries ship only their
#' names: each worker then reads its own part.
#'
#' @section Choosing the settings:
#' `model` is a new model from [kelpvane()] whose settings every shard
#' takes. Give it a `radius` (models that choose their own choose different
#' ones, and cannot be merged): [suggest_radius()] on a sample of the whole
#' stream gives one for all. With fading (`lambda > 0`), give `time` too, so
#' that every shard fades on the stream's clock; see [merge.kelpvane()]. A
#' scaled model needs its scale given too (`scale =` a sample of rows, see
#' [kelpvane()]): one that would choose it from each partition's first
#' points is refused (class `kelpvane_merge_scale_unknown`).
#'
#' Each shard costs a worker's start (the first time), shipping its
#' partition and its model, and its share of the merge; fitting one model
#' costs about the same per point on any worker. Shards pay when each holds
#' enough points for its fitting to outweigh those costs: `bench/merge.R` in
#' the package sources measures where that is.
#'
#' @section Failed workers:
#' A partition whose fitting fails (an error in the worker, a worker that
#' died or was killed, anything but a model coming back) stops
#' `fit_shards()` with an error of class `kelpvane_shards_failed` once every
#' partition is done. It names the failed partitions and carries what
#' arrived: `e$shards` is the list of the models that came back, named by
#' partition, and `e$failures` the conditions of the others, so the
#' partitions that failed can be fitted again and merged with the rest.
#'
#' @param partitions A list with one element per partition: anything
#'   [update()] takes (a data frame or matrix, a path to a CSV file), or a
#'   function of one argument, called in the worker with a new model to feed
#'   (for instance from a database query it opens there). Names, if any,
#'   name the shards in errors and in `attr(, "merged_ids")`.
#' @param model A model made by [kelpvane()] with no points: the settings of
#'   every shard. It is left as it is.
#' @param time `NULL`, or the name of the column of each partition that holds
#'   its rows' stream times (see [update()]).
#' @param ... Passed on to [update()] for each partition, for instance
#'   `columns` or `chunk_size`.
#' @return The merged model, of class `"kelpvane"`; `attr(, "merged_ids")$shard`
#'   counts the partitions in the order given.
#' @seealso [merge.kelpvane()], and the vignette "One stream on many cores"
#'   (`vignette("shards", package = "kelpvane")`) for `future`, `parallel`
#'   and Spark.
#' @export
#' @examples
#' s <- simulate_stream(n = 4000, k = 3, seed = 1)
#' r <- suggest_radius(s[sample(nrow(s), 500), 1:2])
#' parts <- split(s[, 1:2], rep(1:4, length.out = nrow(s)))
#' # future::plan(future::multisession, workers = 4) to use 4 processes.
#' merged <- fit_shards(parts, kelpvane(radius = r, lambda = 0))
#' merged
fit_shards <- function(partitions, model, time = NULL, ...) {
  call <- rlang::current_env()
  if (!requireNamespace("future", quietly = TRUE)) {
    cli::cli_abort("{.fn fit_shards} needs the package {.pkg future}.",
                   class = "kelpvane_missing_package", call = call)
  }
  if (!is.list(partitions) || is.data.frame(partitions) || length(partitions) == 0) {
    cli::cli_abort(
      "{.arg partitions} must be a list with one element per partition, not {describe(partitions)}.",
      class = "kelpvane_bad_argument", call = call
    )
  }
  check_model(model)
  if (model$seen > 0) {
    cli::cli_abort(
      "{.arg model} must be a new model with no points; it has seen {count(model$seen)}.",
      class = "kelpvane_bad_argument", call = call
    )
  }
  if (isTRUE(model$scaled) && is.null(model$centre)) {
    cli::cli_abort(
      c("{.arg model} would choose its scale from each partition's first points, and shards with different scales cannot be merged.",
        i = "Give {.fn kelpvane} the scale of a sample of the stream: {.code scale = x[sample(nrow(x), 1000), ]}."),
      class = c("kelpvane_merge_scale_unknown", "kelpvane_bad_argument"), call = call
    )
  }
  labels <- names(partitions) %||% as.character(seq_along(partitions))
  labels[is.na(labels) | labels == ""] <- as.character(which(is.na(labels) | labels == ""))
  arguments <- list(...)
  # A worker can fail as its future is made (a plan whose workers died) or
  # as its value is collected.
  futures <- lapply(partitions, function(partition) {
    tryCatch(future::future(fit_shard(partition, model, time, arguments),
                            packages = "kelpvane", seed = NULL),
             error = function(e) e)
  })
  shards <- lapply(futures, function(f) {
    if (inherits(f, "condition")) return(f)
    tryCatch(future::value(f), error = function(e) e)
  })
  problems <- lapply(shards, shard_problem)
  failed <- !vapply(problems, is.null, logical(1))
  if (any(failed)) {
    failures <- problems[failed]
    arrived <- stats::setNames(shards[!failed], labels[!failed])
    cli::cli_abort(
      c("{sum(failed)} of {length(shards)} partition{?s} failed: {.val {labels[failed]}}.",
        stats::setNames(vapply(failures, conditionMessage, ""), rep("x", sum(failed))),
        i = "The models of the others are in the error's {.field shards}; merge them with {.fn merge} once the failed partitions are fitted again."),
      class = "kelpvane_shards_failed", call = call,
      shards = arrived, failures = stats::setNames(failures, labels[failed])
    )
  }
  merge_models(unname(shards), call, labels)
}

# Runs in a worker: a copy of `model` (a plan that runs in this session
# would otherwise feed every partition to the one model) fed one partition.
fit_shard <- function(partition, model, time, arguments) {
  m <- copy_model(model)
  if (is.function(partition)) {
    partition(m)
  } else {
    do.call(update.kelpvane, c(list(m, partition, time = time), arguments))
  }
  m
}

# What went wrong with what one worker gave back, as a condition; NULL for
# a usable model.
shard_problem <- function(x) {
  if (inherits(x, "condition")) return(x)
  if (!inherits(x, "kelpvane")) {
    return(simpleError(paste("the worker gave", describe(x), "instead of a model")))
  }
  tryCatch({
    holder_of(x)
    NULL
  }, kelpvane_corrupt_model = function(e) e)
}
