#' Micro-clusters and macro-clusters of a model
#'
#' `micro_clusters()` lists the live micro-clusters; `macro_clusters()` the
#' macro-cluster of each strong one. Both read the model and change nothing
#' in it.
#'
#' A micro-cluster keeps its id for as long as it lives, and ids are never
#' reused: 1, 2, 3, ... in order of creation.
#'
#' @section Macro-cluster numbers:
#' A macro-cluster that persists keeps its number from one checkpoint (see
#' below) to the next, across any number of [update()] calls and through
#' saving and reloading, so predictions made at different times can be
#' compared. Each checkpoint numbers the macro-clusters after the numbers of
#' the last one:
#'
#' * each new macro-cluster and each number reported last time share the
#'   micro-clusters that have both, weighed by their current weight;
#' * going from the largest shared weight down, a macro-cluster takes a
#'   previous number while neither is taken yet (ties go to the lower
#'   number). So when two macro-clusters merge, the merged one keeps the
#'   number of the heavier part; when one splits, the heavier part keeps it;
#' * the macro-clusters left over are new: they get numbers never given
#'   before, counting up, in the order of their first micro-cluster. The
#'   first checkpoint numbers them 1, 2, 3, ...
#'
#' Numbers of macro-clusters that vanished are not given again, so the
#' numbers in use need not run from 1 without gaps.
#'
#' @section Checkpoints:
#' The model groups its strong micro-clusters into macro-clusters, and
#' numbers them, at *checkpoints* of its own clock, inside [update()]; no
#' reading ever regroups. Every reading (`macro_clusters()`,
#' `micro_clusters()`, [predict()], [summary()], [print()], [plot()],
#' [augment()][augment.kelpvane()]) reads the grouping of the last
#' checkpoint, so the numbers are the same however often and whenever the
#' model is read, and the same whichever way the stream is cut into
#' [update()] calls. A checkpoint falls:
#'
#' * at every multiple of `checkpoint` (see [kelpvane()]; 1000 by default)
#'   of the model's clock: right after the point at that time, or, when the
#'   stream times skip past it, before the first point after it, on the
#'   model as its points up to that time left it;
#' * after a point that finds the clock more than twice the time of the
#'   last checkpoint, so that a young model groups at times 1, 3, 7, 15,
#'   ..., and after one that finds twice as many live micro-clusters as
#'   at the last checkpoint: changes too large to wait for the next
#'   multiple;
#' * at the end of the radius warm-up, and when a model saved by kelpvane
#'   0.2.0 or earlier is first used (on the state it was saved with).
#'
#' Between checkpoints micro-clusters move and grow, and new ones wait, weak,
#' for the next checkpoint; a point near a new one is labelled by
#' [predict()] through the strong micro-clusters nearby. For the grouping of
#' this very moment, `macro_clusters(model, now = TRUE)` groups the model as
#' a checkpoint would now, numbered after the last checkpoint, and keeps
#' nothing of it. While the model still buffers the points its radius is
#' chosen from, readings read the provisional model of those points, made
#' at the first reading after the buffer changed, whose warm-up ends with a
#' checkpoint.
#'
#' How the strong micro-clusters are grouped is told under `macro` in
#' [kelpvane()]. By default (`macro = "density"`, no `k`) a macro-cluster is
#' a peak of their density with the micro-clusters that climb to it, and
#' neighbouring peaks merge where the density between them stays high. The
#' kernel that spreads each micro-cluster's weight is 1.5 radii wide in 1 or
#' 2 dimensions and narrows beyond (`3 / d` radii in `d` dimensions), so
#' that classes which overlap in many dimensions, where the density has
#' shoulders rather than valleys between them, still show peaks of their own.
#'
#' With `macro = "hierarchy"` a macro-cluster is a cluster of a density
#' hierarchy that lasts longer than those within it, each micro-cluster's
#' reach set by the weight around it; the search finds 16 nearest strong
#' neighbours, however far, and the hierarchy adds a sort of their links.
#'
#' A grouping costs one search of the model's own index per strong
#' micro-cluster (for its nearest strong neighbours, within two radii unless
#' `k` is given) and a few passes over their pairs: it grows with the number
#' of strong micro-clusters, not with the points seen, and is paid once per
#' checkpoint.
#'
#' @param model A model made by [kelpvane()].
#' @param now `FALSE` (the default) for the macro-clusters of the last
#'   checkpoint, `TRUE` for those of this moment, numbered after the last
#'   checkpoint's and not kept (see "Checkpoints").
#' @return `micro_clusters()`: a data frame with one row per micro-cluster and
#'   the columns `id`, the coordinates of its center in data units (named as
#'   the columns of the first input), `weight` (faded to the current time) and
#'   `macro` (its macro-cluster, `NA` for a weak or stale micro-cluster; see
#'   "Macro-clusters" in [kelpvane()]).
#'   `macro_clusters()`: a data frame with the columns `id` (the
#'   micro-cluster's id, as in `micro_clusters()`) and `macro`, one row per
#'   strong micro-cluster, in id order.
#' @export
#' @examples
#' s <- simulate_stream(n = 2000, k = 3, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[, 1:2])
#' head(micro_clusters(m))
#' table(macro_clusters(m)$macro)
micro_clusters <- function(model) {
  check_model(model)
  state <- micro_state(model, relations = FALSE)
  out <- data.frame(id = state$id)
  for (j in seq_len(dimension(model))) {
    out[[model$coordinates[j]]] <- state$centers[, j]
  }
  out$weight <- state$weight
  out$macro <- state$label
  out
}

#' @rdname micro_clusters
#' @export
macro_clusters <- function(model, now = FALSE) {
  check_model(model)
  check_flag(now, "now")
  macro_state(model, now = now)
}

# The micro-clusters of a model as every reader sees them: one element per
# live micro-cluster, in id order, in data units and faded to the current
# time. Readers go through these functions only, so that how a model stores
# its state is known here and nowhere else.

# A list of `id`, `centers` (a matrix, one row per micro-cluster, columns
# named by the model's coordinates), `weight`, `recent_weight` (the same
# points, fading four times as fast), `relations` (a data frame of
# the pairs of rows `a` < `b` seen together and their faded `weight`; NULL
# when `relations` is FALSE, which spares a reader of the centers alone),
# `label` (the macro-cluster of each row, NA for a weak or stale one), `next_label`
# (the next unused number) and `radius` (that of these micro-clusters, also
# while the model is still choosing its own). The native model groups its
# micro-clusters first, unless it has not changed since it last did; while
# it buffers its warm-up, it shows a provisional model of the buffered
# points, made once per change of the buffer.
micro_state <- function(m, relations = TRUE) {
  holder <- holder_of(m)
  state <- .Call(C_ModelState, holder, relations)
  state$radius <- .Call(C_ModelField, holder, "radius")
  state
}

# The strong micro-clusters of `m`: a data frame of their `id` and `macro`,
# in id order, grouped as micro_state() groups them. A reader that also
# counts the micro-clusters passes the one holder_of() to both.
macro_state <- function(m, holder = holder_of(m), now = FALSE) {
  .Call(C_ModelMacro, holder, now)
}

# What summary() shows of the micro-clusters readers see, without a list of
# them all: `micro_clusters`, `strong`, `relations`, and `macro`, a data
# frame of the macro-clusters in number order (`macro`, `micro_clusters`,
# `weight` and the weighted mean of their centers in data units, a column
# per coordinate). Grouped as micro_state() groups them.
model_counts <- function(m) {
  holder <- holder_of(m)
  .Call(C_ModelCounts, holder)
}

# How many live micro-clusters the model readers see has.
micro_count <- function(holder) .Call(C_ModelField, holder, "micro_clusters")
