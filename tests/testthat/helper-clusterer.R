# Everything a model holds except its native handles, which differ between a
# model and its reloaded copy by design.
model_state <- function(m) {
  mget(setdiff(ls(m, all.names = TRUE), c("center_handle", "relation_handle")),
       envir = m)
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
