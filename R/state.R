# The micro-clusters of a model as every reader sees them: one element per
# live micro-cluster, in id order, in data units and faded to the current
# time. Readers go through these functions only, so that how a model stores
# its state is known here and nowhere else.

# A list of `id`, `centers` (a matrix, one row per micro-cluster, columns
# named by the model's coordinates), `weight`, `relations` (a data frame of
# the pairs of rows `a` < `b` seen together and their faded `weight`),
# `label` (the macro-cluster of each row, NA for a weak one), `next_label`
# (the next unused number) and `radius` (that of these micro-clusters, also
# while the model is still choosing its own). The native model groups its
# micro-clusters first, unless it has not changed since it last did.
micro_state <- function(m) {
  holder <- readable_holder(m)
  state <- .Call(C_ModelState, holder, macro_settings(m))
  state$radius <- .Call(C_ModelField, holder, "radius")
  state
}

# The strong micro-clusters of `m`: a data frame of their `id` and `macro`,
# in id order, grouped as micro_state() groups them. A reader that also
# counts the micro-clusters passes the one readable_holder() to both.
macro_state <- function(m, holder = readable_holder(m)) {
  .Call(C_ModelMacro, holder, macro_settings(m))
}

# How many live micro-clusters the readable holder of a model has.
micro_count <- function(holder) .Call(C_ModelField, holder, "micro_clusters")

# The native model readers see: while the model still buffers the points its
# radius is chosen from, a provisional model of those points with the radius
# they give, made anew at every reading.
readable_holder <- function(m) {
  holder <- holder_of(m)
  if (!.Call(C_ModelField, holder, "warming_up")) return(holder)
  radius <- choose_radius(.Call(C_ModelBuffer, holder))
  if (is.na(radius)) return(holder)
  provisional <- .Call(C_ModelRestore, .Call(C_ModelSnapshot, holder))
  .Call(C_ModelSetRadius, provisional, radius)
  provisional
}
