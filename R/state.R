# The micro-clusters of a model as every reader sees them: one element per
# live micro-cluster, in id order, in data units and faded to the current
# time. Readers go through these functions only, so that how a model stores
# its state is known here and nowhere else.

# A list of `id`, `centers` (a matrix, one row per micro-cluster, columns
# named by the model's coordinates), `weight`, `recent_weight` (the same
# points, fading four times as fast), `relations` (a data frame of
# the pairs of rows `a` < `b` seen together and their faded `weight`),
# `label` (the macro-cluster of each row, NA for a weak or stale one), `next_label`
# (the next unused number) and `radius` (that of these micro-clusters, also
# while the model is still choosing its own). The native model groups its
# micro-clusters first, unless it has not changed since it last did; while
# it buffers its warm-up, it shows a provisional model of the buffered
# points, made once per change of the buffer.
micro_state <- function(m) {
  holder <- holder_of(m)
  state <- .Call(C_ModelState, holder, macro_settings(m))
  state$radius <- .Call(C_ModelField, holder, "radius")
  state
}

# The strong micro-clusters of `m`: a data frame of their `id` and `macro`,
# in id order, grouped as micro_state() groups them. A reader that also
# counts the micro-clusters passes the one holder_of() to both.
macro_state <- function(m, holder = holder_of(m)) {
  .Call(C_ModelMacro, holder, macro_settings(m))
}

# How many live micro-clusters the model readers see has.
micro_count <- function(holder) .Call(C_ModelField, holder, "micro_clusters")
