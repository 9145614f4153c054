# The micro-clusters of a model as every reader sees them: one element per
# live micro-cluster, in id order, in data units and faded to the current
# time. Readers go through these three functions only, so that how a model
# stores its state is known here and nowhere else.

# A list of `id`, `centers` (a matrix, one row per micro-cluster, columns
# named by the model's coordinates), `weight`, `relations` (a data frame of
# the pairs of rows `a` < `b` seen together and their faded `weight`),
# `label` (the macro-cluster number last reported for each row, NA for none),
# `next_label` (the next unused number) and `radius` (that of these
# micro-clusters, also while the model is still choosing its own). While the
# model buffers its warm-up, the native model shows a provisional model of
# the buffered points, made once per change of the buffer.
micro_state <- function(m) {
  holder <- holder_of(m)
  state <- .Call(C_ModelState, holder)
  state$radius <- .Call(C_ModelField, holder, "radius")
  state
}

# For each row of `x` (a matrix in data units, the model's coordinates in
# order), the row of micro_state(m) of the nearest micro-cluster closer than
# the radius among the `eligible` ones (a logical vector over those rows, or
# NULL for all), or NA; ties go to the lower row. Nothing in the model
# changes.
nearest_micro <- function(m, x, eligible = NULL) {
  storage.mode(x) <- "double"
  .Call(C_ModelNearest, holder_of(m), x, eligible)
}

# The rows of `x` (a matrix in data units, the model's coordinates in order)
# in the units the model works in: standardized for a scaled model.
model_units <- function(m, x) {
  centre <- m$centre
  if (is.null(centre)) return(x)
  sweep(sweep(x, 2, centre), 2, m$spread, "/")
}

# Stores the macro-cluster numbers just reported for the rows of the last
# micro_state(m), so that the next reading can keep them. A model still
# choosing its radius shows a provisional model, which keeps nothing.
remember_labels <- function(m, label, next_label) {
  holder <- holder_of(m)
  if (.Call(C_ModelField, holder, "warming_up")) return(invisible())
  .Call(C_ModelRememberLabels, holder, as.integer(label), next_label)
  invisible()
}
