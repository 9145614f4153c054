#' Merge the models of shards of one stream
#'
#' `merge()` brings together models fed different parts of one stream (the
#' rows of different keys, files or partitions, on one machine or on many)
#' into one new model, which carries on like any other: it can be read,
#' saved, reloaded, fed more points and merged again. The models given are
#' left as they were.
#'
#' @section What a merged model holds:
#' The models are taken in the order given, and positions are brought to
#' the origin of the first model that has points. Weights and relations are
#' first faded to the latest clock among the models, as if each had seen no
#' point since its own last one. Then each micro-cluster of a later model
#' (in the order of its ids) joins the nearest micro-cluster of the models
#' before it within the radius, unless another micro-cluster of its own
#' model joined that one already (two micro-clusters of one model never
#' join, as the model kept them apart): their weights and recent weights
#' add, and the position becomes their weighted mean. A micro-cluster with
#' none within the radius is kept as it is. Relations follow their
#' micro-clusters and add, so relations join micro-clusters across models.
#' Last, the micro-clusters holding a part of a model whose
#' clock had not reached the last sweep due by the merged clock go through
#' that sweep (which removes what every sweep that model missed would
#' have). Counts of points seen and skipped add up. The macro-cluster
#' numbers remembered are those of the first model that has points (so a
#' global model merged with new shards keeps its numbers), and its grouping
#' settings (`min_weight`, `alpha`, `k`, `macro`, `checkpoint`, `history`)
#' are those of the first model. The merged model groups at once, its
#' first checkpoint, and its history (see [cluster_history()]) starts there:
#' the shards' histories are not carried over.
#'
#' Shards of one stream split by round robin or by time overlap everywhere:
#' each holds a copy of every dense region with a share of its weight, and
#' the merge combines the copies into about the micro-clusters of the whole
#' stream's model. Shards split by key, whose micro-clusters are not within
#' the radius of one another, keep every micro-cluster apart.
#'
#' Where shards overlap, the relations of the merge are thinner than those of
#' the whole stream's model: each shard relates only its own micro-clusters,
#' which pair up with those of the other shards in part. The default
#' grouping (`macro = "density"`) does not read relations and groups a merge
#' as it groups one model; `macro = "relations"` and `"joined"` find more
#' macro-clusters on a merge than on the whole stream's model, the more the
#' more shards (`bench/merge.R` in the package sources measures how many),
#' and `merge()` warns of it (class `kelpvane_merge_thin_relations`) when
#' the first model groups by relations and micro-clusters of different
#' shards were combined.
#'
#' Micro-clusters are numbered anew, 1, 2, ... in the order they were
#' taken: those of the first model, then those of the next that joined
#' none, and so on. The data frame `attr(merged, "merged_ids")` has a row
#' for each micro-cluster of a model that the merged model holds: `shard`
#' (the position of its model among those given), `id` (its id there) and
#' `merged_id` (the merged micro-cluster that holds it), so a merged
#' micro-cluster's rows list the micro-clusters it came from, at most one
#' of each model.
#'
#' @section What depends on the order of the models:
#' Merging is associative: `Reduce(merge, models)` gives the model of
#' `merge(models[[1]], models[[2]], ...)`, up to rounding in the last bits
#' of faded weights. It is commutative only for models that share no
#' micro-cluster (as shards split by key). Where shards overlap, which
#' micro-cluster a later one joins (the nearest one at that moment, whose
#' position the earlier joins moved), and so the positions and number of
#' the merged micro-clusters, depend on the order: as the whole stream's
#' model depends on the order of its points. `bench/merge.R` in the package
#' sources measures how far the merge then is from the whole stream's
#' model. The macro-cluster numbers and reading settings kept are the first
#' model's, and the numbering follows the order.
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
#' Models with no points are taken as shards with nothing in them. One
#' model gives a copy of it (see [copy_model()]). A list of models merges
#' with `do.call(merge, models)`, named or not; names then name the models
#' in errors.
#' [fit_shards()] fits and merges shards on the workers of a `future` plan.
#'
#' @section Refused merges:
#' Every refusal is an error that names the models at fault: of class
#' `kelpvane_merge_not_model` for what is no model (as a failed worker
#' gives), `kelpvane_corrupt_model` for a damaged one,
#' `kelpvane_merge_radius_unknown` for a model still choosing its radius
#' (and `kelpvane_merge_scale_unknown` for one still choosing its scale),
#' `kelpvane_merge_mismatch` for models that do not fit together,
#' `kelpvane_merge_same_model` for one model given twice (also under two
#' names after `m2 <- m`: its points would count twice), and
#' `kelpvane_merge_too_far` for a model whose micro-clusters lie so far
#' from the first point of the models before it (about 1e153 and more) that
#' a squared distance between them would overflow, as the model of the
#' whole stream would skip such points. All but the corrupt model's are
#' also of class `kelpvane_bad_argument`; the last two carry the positions of
#' the models in `e$shards`.
#'
#' @param x,y,... Models made by [kelpvane()]: one or more.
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
  # do.call(merge, models) names the arguments when `models` has names: the
  # models whose names are not `x` or `y` then all arrive in `...`.
  models <- c(if (!missing(x)) list(x = x), if (!missing(y)) list(y = y), list(...))
  merge_models(models, rlang::current_env(), arguments = names(models))
}

# The merge of the list `models`. In errors they are named by `names`, when
# given (shards), or else by `arguments`, the names of the arguments of
# merge() that they came in, "" for those in `...`.
merge_models <- function(models, call, names = NULL, arguments = NULL) {
  label <- function(i) {
    if (!is.null(names)) return(sprintf("shard %s", encodeString(names[i], quote = '"')))
    if (!is.null(arguments) && arguments[i] != "") return(sprintf("`%s`", arguments[i]))
    sprintf("model %d (in `...`)", i)
  }
  holders <- vector("list", length(models))
  for (i in seq_along(models)) holders[[i]] <- shard_holder(models[[i]], label(i), call)
  check_shards_alike(models, label, call)
  merged <- .Call(C_ModelMerge, holders)
  if (!is.null(merged$refused)) refuse_merge(merged, label, call)
  m <- model_object(merged$model)
  attr(m, "merged_ids") <- data.frame(shard = merged$shard, id = merged$id,
                                      merged_id = as.integer(merged$merged_id))
  macro <- m$settings$macro
  if (macro %in% c("relations", "joined") && anyDuplicated(merged$merged_id) > 0) {
    cli::cli_warn(
      c("Micro-clusters of different shards overlapped and were combined; the relations between them are thinner than one model of the whole stream would hold, so {.code macro = {.val {macro}}} may split its clusters.",
        i = "{.code macro = \"density\"} groups merged shards as it groups one model; see {.fn merge.kelpvane}."),
      class = "kelpvane_merge_thin_relations"
    )
  }
  m
}

refuse_merge <- function(refused, label, call) {
  shards <- refused$refused
  if (refused$reason == "same_model") {
    cli::cli_abort(
      c("{label(shards[2])} is the same model as {label(shards[1])}.",
        i = "A model merged with itself would count its points twice; {.code m2 <- m} names the same model, {.fn copy_model} makes an independent one."),
      class = c("kelpvane_merge_same_model", "kelpvane_bad_argument"),
      shards = shards, call = call
    )
  }
  cli::cli_abort(
    c("{label(shards)} cannot be merged with the models before it: {refused$text}.",
      i = "The model of the whole stream would skip points this far from its first one; merge the shards of nearer points apart."),
    class = c("kelpvane_merge_too_far", "kelpvane_bad_argument"),
    shards = shards, call = call
  )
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
    if (m$choosing_radius) {
      cli::cli_abort(
        c("{label(i)} is still choosing its radius.",
          i = "Give every shard the same {.arg radius} in {.fn kelpvane}, for instance from {.fn suggest_radius} on a sample."),
        class = c("kelpvane_merge_radius_unknown", "kelpvane_bad_argument"), call = call
      )
    }
    if (m$warming_up) {
      cli::cli_abort(
        c("{label(i)} is still choosing its scale.",
          i = "Give every shard the same scale in {.fn kelpvane}, for instance {.code scale = x[sample(nrow(x), 1000), ]}."),
        class = c("kelpvane_merge_scale_unknown", "kelpvane_bad_argument"), call = call
      )
    }
    for (name in c("radius", "lambda", "gap", "min_weight", "alpha", "scaled",
                   "centre", "spread", "adaptive")) {
      # A scale given to a model with no points yet has no names.
      if (!identical(unname(m[[name]]), unname(first[[name]]))) {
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
  # Numbers that print alike are shown in full: radii one ulp apart differ.
  difference <- if (is.numeric(value) && is.numeric(expected) &&
                    identical(format(value), format(expected))) {
    value <- format(value, digits = 17)
    expected <- format(expected, digits = 17)
    "Its {what}: {value}; theirs: {expected}."
  } else {
    "Its {what}: {.val {value}}; theirs: {.val {expected}}."
  }
  cli::cli_abort(
    c("{label} has another {what} than the models before it.",
      x = difference,
      i = "Only models of one stream made with the same settings can be merged."),
    class = c("kelpvane_merge_mismatch", "kelpvane_bad_argument"),
    what = what, call = call
  )
}
