#' Merge the models of shards of one stream
#'
#' `merge()` brings together models fed different parts of one stream (the
#' rows of different keys, files or partitions, on one machine or on many)
#' into one new model, which carries on like any other: it can be read,
#' saved, reloaded, fed more points and merged again. The models given are
#' left as they were.
#'
#' @section What a merged model holds:
#' Every micro-cluster of every model, none absorbed into another (so a
#' merged model may hold centers closer than the radius, as any model may
#' after centers moved), with positions brought to the origin of the first
#' model that has points. Weights and relations are faded to the latest
#' clock among the models, as if each had seen no point since its own last
#' one; relations stay within their model. Counts of points seen and skipped
#' add up. The macro-cluster numbers remembered are those of the first model
#' that has points (so a global model merged with new shards keeps its
#' numbers), and its reading settings (`min_weight`, `alpha`, `k`, `macro`)
#' are those of the first model.
#'
#' Micro-clusters are numbered anew: 1, 2, ... model after model, each
#' model's in the order of its ids. The data frame `attr(merged,
#' "merged_ids")` tells where each came from: `shard` (the position of its
#' model among those given), `id` (its id there) and `merged_id`. Merging is
#' commutative and associative up to these numbers, the macro-cluster
#' numbers kept and rounding in the last bits of faded weights:
#' `Reduce(merge, models)` gives the model of `merge(models[[1]],
#' models[[2]], ...)`.
#'
#' @section Shards that fit together:
#' The models must share `radius`, `lambda`, `gap`, `min_weight` and
#' `alpha` (and whether the radius adapts), and those with points their
#' coordinates and their kind of clock.
#' Give every shard the same radius: choose it once with [suggest_radius()]
#' on a sample of the stream and pass it to [kelpvane()] for each shard
#' (models left to choose their own radius choose different ones, and a
#' model still choosing its radius cannot be merged).
#'
#' With `lambda = 0` nothing fades, and the merge of shards split by key
#' holds the micro-clusters the model of the whole stream would, when keys
#' do not share micro-clusters. With fading, feed each shard its rows' times
#' in the whole stream (`update(m, x, time = )`, see [update()]): shards
#' then fade on the stream's clock, and their merge again equals the model of
#' the whole stream. Without times each shard's clock counts only its own
#' points, so shards fade more slowly than the stream.
#'
#' Models with no points are taken as shards with nothing in them.
#' [fit_shards()] fits and merges shards on the workers of a `future` plan.
#'
#' @param x,y,... Models made by [kelpvane()]: two or more.
#' @return A new model of class `"kelpvane"`, with the attribute
#'   `"merged_ids"`.
#' @seealso [fit_shards()]
#' @export
#' @examples
#' s <- simulate_stream(n = 4000, k = 3, seed = 1)
#' r <- suggest_radius(s[sample(nrow(s), 500), 1:2])
#' shards <- split(s[, 1:2], rep(1:4, length.out = nrow(s)))
#' models <- lapply(shards, function(part) {
#'   m <- kelpvane(radius = r, lambda = 0)
#'   update(m, part)
#' })
#' merged <- do.call(merge, unname(models))
#' merged
#' head(attr(merged, "merged_ids"))
merge.kelpvane <- function(x, y, ...) {
  merge_models(c(list(x, y), list(...)), rlang::current_env())
}

# The merge of the list `models`; `names`, when given, name them in errors.
merge_models <- function(models, call, names = NULL) {
  label <- function(i) {
    if (!is.null(names)) return(sprintf("shard %s", encodeString(names[i], quote = '"')))
    if (i <= 2) return(c("`x`", "`y`")[i])
    sprintf("model %d (in `...`)", i)
  }
  holders <- vector("list", length(models))
  for (i in seq_along(models)) holders[[i]] <- shard_holder(models[[i]], label(i), call)
  check_shards_alike(models, label, call)
  merged <- .Call(C_ModelMerge, holders)
  first <- models[[1]]
  m <- model_object(merged$model, first$min_weight, first$alpha, first$settings)
  attr(m, "merged_ids") <- data.frame(shard = merged$shard, id = merged$id,
                                      merged_id = seq_along(merged$id))
  m
}

# The native model of one shard, refusing what is no model, as a failed
# worker gives (NULL, a try-error, a condition), and a corrupt model.
shard_holder <- function(model, label, call) {
  if (!inherits(model, "kelpvane")) {
    why <- if (inherits(model, "try-error")) {
      c(i = "It is the error {.val {trimws(as.character(model))}}: did the worker that made it fail?")
    } else if (inherits(model, "condition")) {
      c(i = "It is the condition {.val {conditionMessage(model)}}: did the worker that made it fail?")
    } else if (is.null(model)) {
      c(i = "A worker that died or was killed can give NULL.")
    }
    what <- if (inherits(model, "try-error")) "a try-error" else describe(model)
    cli::cli_abort(c("{label} must be a kelpvane model, not {what}.", why),
                   class = c("kelpvane_merge_not_model", "kelpvane_bad_argument"),
                   call = call)
  }
  tryCatch(holder_of(model), kelpvane_corrupt_model = function(e) {
    cli::cli_abort("{label} cannot be merged.", parent = e,
                   class = "kelpvane_corrupt_model", call = call)
  })
}

check_shards_alike <- function(models, label, call) {
  first <- models[[1]]
  fed <- vapply(models, function(m) m$seen > 0, logical(1))
  first_fed <- models[fed][1][[1]]
  for (i in seq_along(models)) {
    m <- models[[i]]
    if (m$warming_up) {
      cli::cli_abort(
        c("{label(i)} is still choosing its radius.",
          i = "Give every shard the same {.arg radius} in {.fn kelpvane}, for instance from {.fn suggest_radius} on a sample."),
        class = c("kelpvane_merge_radius_unknown", "kelpvane_bad_argument"), call = call
      )
    }
    for (name in c("radius", "lambda", "gap", "min_weight", "alpha", "scaled",
                   "centre", "spread", "adaptive")) {
      if (!identical(m[[name]], first[[name]])) {
        refuse_difference(label(i), name, m[[name]], first[[name]], call)
      }
    }
    if (!fed[i]) next
    if (!identical(m$coordinates, first_fed$coordinates)) {
      refuse_difference(label(i), "coordinates", m$coordinates, first_fed$coordinates, call)
    }
    if (!identical(m$stream_times, first_fed$stream_times)) {
      clock <- function(x) if (x$stream_times == 1L) "stream times" else "the count of points"
      refuse_difference(label(i), "clock", clock(m), clock(first_fed), call)
    }
  }
}

refuse_difference <- function(label, what, value, expected, call) {
  cli::cli_abort(
    c("{label} has another {what} than the models before it.",
      x = "Its {what}: {.val {value}}; theirs: {.val {expected}}.",
      i = "Only models of one stream made with the same settings can be merged."),
    class = c("kelpvane_merge_mismatch", "kelpvane_bad_argument"),
    what = what, call = call
  )
}
