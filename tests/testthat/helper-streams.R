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

# Two Gaussian classes of 150 points in 8-D, 3.5 apart in each of the first
# two coordinates, shuffled: they overlap, and the density between them has
# a shoulder rather than a valley.
overlapping_classes <- function() {
  set.seed(1)
  label <- rep(1:2, each = 150)
  x <- matrix(rnorm(300 * 8), ncol = 8)
  x[label == 2, 1:2] <- x[label == 2, 1:2] + 3.5
  order <- sample(300)
  list(x = x[order, ], label = label[order])
}

# A square of points on a grid (radius 0.2), ten points 3 radii beyond its
# edge and ten 12 radii away, shuffled: the near ten are one strong
# micro-cluster with no strong neighbour within 2 radii.
square_edge_and_far <- function() {
  grid <- as.matrix(expand.grid(x1 = seq(-0.5, 0.5, by = 0.1),
                                x2 = seq(-0.5, 0.5, by = 0.1)))
  x <- rbind(grid[rep(seq_len(nrow(grid)), 5), ],
             matrix(c(1.1, 0), 10, 2, byrow = TRUE),
             matrix(c(3, 0), 10, 2, byrow = TRUE))
  set.seed(1)
  x[sample(nrow(x)), ]
}

# A 2-D stream of `n` points with four events (bench/history.R measures it
# and tools/readme-figures.R draws it): A splits at n/4 (its halves
# part over n/12), B and C merge at n/2 (they meet over n/12 before), D
# appears at 2n/3, E disappears at 5n/6.
event_stream <- function(n = 24000, seed = 1, sd = 0.02) {
  old_seed <- get0(".Random.seed", envir = globalenv())
  on.exit(if (!is.null(old_seed)) assign(".Random.seed", old_seed, envir = globalenv()))
  set.seed(seed)
  u <- seq_len(n) / n
  part <- pmin(1, pmax(0, (u - 1 / 4) * 12))
  meet <- pmin(1, pmax(0, (u - 5 / 12) * 12))
  centres <- list(A1 = cbind(0.2, 0.2 + 0.15 * part), A2 = cbind(0.2, 0.2 - 0.15 * part),
                  B = cbind(0.6 + 0.15 * meet, 0.2), C = cbind(0.9 - 0.15 * meet, 0.2),
                  D = cbind(0.3, 0.8), E = cbind(0.8, 0.8))
  alive <- cbind(A1 = TRUE, A2 = TRUE, B = TRUE, C = TRUE, D = u >= 2 / 3, E = u < 5 / 6)
  pick <- apply(alive, 1, function(a) sample(colnames(alive)[a], 1))
  x <- matrix(0, n, 2, dimnames = list(NULL, c("x1", "x2")))
  for (w in colnames(alive)) {
    rows <- which(pick == w)
    at <- centres[[w]][if (nrow(centres[[w]]) == 1) rep(1, length(rows)) else rows, , drop = FALSE]
    x[rows, ] <- at + matrix(stats::rnorm(2 * length(rows), sd = sd), ncol = 2)
  }
  x
}
