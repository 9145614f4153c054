# Throughput of update() in steady state (2-D, about 1,000 live centers),
# against the floor of an R loop over the same rows making one no-op .Call
# per row, and the cost of predict(). Run: Rscript bench/clusterer-throughput.R
library(kelpvane)

ns <- asNamespace("kelpvane")
symbols <- get("native", ns)

# Uniform points on the unit square: with this radius the square holds about
# 1,000 micro-clusters once it is covered.
set.seed(42)
radius <- 0.022
warm_up <- matrix(runif(2 * 3e5), ncol = 2)
timed <- matrix(runif(2 * 2e5), ncol = 2)

m <- kelpvane(radius = radius, lambda = 1e-5, gap = 1e4)
update(m, warm_up, progress = FALSE)
live_before <- length(m$weights)

rounds <- 3
update_seconds <- numeric(rounds)
floor_seconds <- numeric(rounds)
for (r in seq_len(rounds)) {
  rows <- timed[sample.int(nrow(timed)), ]
  update_seconds[r] <- system.time(update(m, rows, progress = FALSE))[["elapsed"]]

  # The floor: the same rows, prepared as update() prepares them, one no-op
  # .Call each through a cached symbol. DeserializeFlann given a live handle
  # returns it at once without reading its second argument.
  points <- t(rows / radius)
  handle <- m$center_handle
  no_op <- symbols$DeserializeFlann
  floor_seconds[r] <- system.time(
    for (i in seq_len(ncol(points))) .Call(no_op, handle, points[, i])
  )[["elapsed"]]
}

n <- nrow(timed)
results <- data.frame(
  measure = c("update() points per second", "no-op .Call loop rows per second",
              "update() / no-op loop"),
  median = c(n / median(update_seconds), n / median(floor_seconds),
             median(update_seconds) / median(floor_seconds))
)
results$median <- signif(results$median, 3)
cat(sprintf("Live micro-clusters: %d before, %d after\n", live_before,
            length(m$weights)))
print(results, row.names = FALSE)

# predict(): 10,000 points against about 1,000 centers.
p <- kelpvane(radius = radius, lambda = 0)
update(p, warm_up[1:3e4, ], progress = FALSE)
queries <- matrix(runif(2e4), ncol = 2)
times <- replicate(20, system.time(predict(p, queries))[["elapsed"]])
cat(sprintf("\npredict() of 10,000 points against %d centers: median %.1f ms\n",
            length(p$weights), 1000 * median(times)))
