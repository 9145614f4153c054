# Times adjusted_rand_index() on labellings with one class per five labels
# on each side, beside a floor measured in the same run: coding both vectors
# as integers (match() against unique()), which any method has to do. For a
# size small enough to build it, the table of every pair of classes (what a
# dense contingency table costs) is timed too. Memory is the peak of R's
# heap during the call, above what the inputs take.
#
# Usage: R_LIBS=<library> Rscript bench/adjusted-rand-index.R
library(kelpvane)

# Median over 5 runs of the time of one call, each run timing `repeats`
# calls so that short calls rise above the clock's resolution.
median_seconds <- function(f, repeats = 1) {
  run <- function(i) system.time(for (r in seq_len(repeats)) f())[["elapsed"]]
  stats::median(vapply(seq_len(5), run, 0)) / repeats
}

peak_mb <- function(f) {
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2])
  f()
  sum(gc()[, 6]) - before
}

set.seed(1)
rows <- lapply(c(1e4, 1e5, 1e6), function(n) {
  classes <- n / 5
  x <- sample.int(classes, n, replace = TRUE)
  y <- ifelse(stats::runif(n) < 0.5, x, sample.int(classes, n, replace = TRUE))
  index <- function() adjusted_rand_index(x, y)
  floor <- function() list(match(x, unique(x)), match(y, unique(y)))
  repeats <- max(1, 1e6 / n)
  ari <- median_seconds(index, repeats)
  codes <- median_seconds(floor, repeats)
  dense <- if (n <= 1e4) median_seconds(function() table(x, y)) else NA
  data.frame(
    labels = n, classes = classes, ari_ms = 1000 * ari,
    floor_ms = 1000 * codes, ratio = ari / codes, ari_mb = peak_mb(index),
    dense_table_ratio = dense / codes
  )
})
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
