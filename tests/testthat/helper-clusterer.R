# Everything a model holds: the snapshot of its native model.
model_state <- function(m) {
  native("ModelSnapshot", getFromNamespace("holder_of", "kelpvane")(m))
}

# What a reading must leave as it was: all but the macro-cluster numbers it
# remembers for the next reading to keep.
clustering_state <- function(m) {
  state <- model_state(m)
  state[setdiff(names(state), c("labels", "next_label"))]
}

# A model of radius 1 that has seen `points` (rows of a matrix), taking a
# checkpoint at every point so that it reads the grouping of its last.
model_after <- function(points, ..., checkpoint = 1) {
  m <- kelpvane(radius = 1, ..., checkpoint = checkpoint)
  update(m, points)
  m
}

saved_and_read <- function(m) {
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(m, file)
  readRDS(file)
}
