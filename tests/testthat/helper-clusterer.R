# Everything a model holds: the snapshot of its native model and the
# settings kept in R.
model_state <- function(m) {
  holder <- getFromNamespace("holder_of", "kelpvane")(m)
  c(native("ModelSnapshot", holder),
    mget(c("min_weight", "alpha", "settings"), envir = m))
}

# A model of radius 1 that has seen `points` (rows of a matrix).
model_after <- function(points, ...) {
  m <- kelpvane(radius = 1, ...)
  update(m, points)
  m
}

saved_and_read <- function(m) {
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(m, file)
  readRDS(file)
}
