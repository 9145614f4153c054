# Three tight clusters far apart against the radius of stream_model(): every
# point lands well inside the micro-cluster of its cluster, so the model
# does not depend on how the stream is cut into chunks. Values have six
# decimals, so that they come back from a CSV file exactly.
tight_clusters <- function(n = 60) {
  s <- simulate_stream(n = n, k = 3, sd = 0.002, seed = 3)
  s[1:2] <- round(s[1:2], 6)
  s
}

# What a model has learnt: how many points it saw and skipped, and its
# micro-clusters (without the macro-cluster numbers its readings remember).
learnt <- function(m) {
  state <- kelpvane:::micro_state(m)
  list(seen = m$seen, skipped = m$skipped,
       micro = state[c("id", "centers", "weight", "relations")])
}

stream_model <- function() kelpvane(radius = 0.05, lambda = 0, min_weight = 0.5)

# A model fed `x` (a matrix, data frame or stream) by update(..., ...).
fed <- function(x, ...) {
  m <- stream_model()
  update(m, x, ...)
  m
}

csv_file <- function(frame, lines = NULL, fileext = ".csv") {
  path <- tempfile(fileext = fileext)
  if (is.null(lines)) {
    utils::write.csv(frame, path, row.names = FALSE)
  } else {
    writeLines(lines, path)
  }
  path
}

open_connections <- function() nrow(showConnections())
