# The ways of grouping strong micro-clusters that kelpvane(macro =) offers.
macro_methods <- c("density", "relations", "kmeans", "joined")

# How the native model groups the strong micro-clusters of `m`, in the form
# its readings take: the method's position in macro_methods, k (0 for none),
# min_weight, alpha, and 1 when strength is absolute (models saved by
# version 0.1.0) rather than relative to the mean weight. Read after
# holder_of(m), which upgrades a model of version 0.1.0 first.
macro_settings <- function(m) {
  settings <- get("settings", envir = m, inherits = FALSE)
  c(match(settings$macro, macro_methods), settings$k %||% 0,
    get("min_weight", envir = m, inherits = FALSE),
    get("alpha", envir = m, inherits = FALSE),
    identical(settings$strength, "absolute"))
}
