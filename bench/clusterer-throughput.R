# Throughput of update() in steady state (2-D, about 1,000 live centers),
# against the floor of an R loop over the same rows making one no-op .Call
# per row, and the cost of predict(). Writes bench/clusterer-throughput.md.
# Run from the package root: Rscript bench/clusterer-throughput.R [output.md]
library(kelpvane)
source("bench/report.R")
args <- commandArgs(trailingOnly = TRUE)
output <- if (length(args) > 0) args[1] else "bench/clusterer-throughput.md"

call <- function(name, ...) .Call(name, ..., PACKAGE = "kelpvane")
symbols <- lapply(c(no_op = "DeserializeFlann", search = "RadiusSearch"),
                  getNativeSymbolInfo, PACKAGE = "kelpvane")

# Uniform points on the unit square: with this radius the square holds about
# 1,000 micro-clusters once it is covered.
set.seed(42)
radius <- 0.022
warm_up <- matrix(runif(2 * 3e5), ncol = 2)
timed <- matrix(runif(2 * 2e5), ncol = 2)

m <- kelpvane(radius = radius, lambda = 1e-5, gap = 1e4)
update(m, warm_up, progress = FALSE)
live_before <- nrow(micro_clusters(m))

# A center index of the low-level API holding the model's centers, in units
# of the radius, with their weights named by id.
micro <- micro_clusters(m)
centers <- as.matrix(micro[c("x1", "x2")]) / radius
handle <- call("DeserializeFlann",
               unserialize(serialize(call("CreateCenters", c(0, 0)), NULL)),
               unname(centers))
weights <- stats::setNames(micro$weight, seq_len(nrow(micro)) - 1)

rounds <- 3
seconds <- matrix(0, rounds, 4, dimnames = list(NULL, c(
  "update()", "naive no-op loop", "tight no-op loop", "RadiusSearch loop"
)))
for (r in seq_len(rounds)) {
  rows <- timed[sample.int(nrow(timed)), ]
  points <- t(rows / radius)
  seconds[r, "update()"] <- system.time(update(m, rows, progress = FALSE))[["elapsed"]]
  # The floor: a plain loop over the rows of the input, one no-op
  # .Call by name per row. DeserializeFlann given a live handle returns it at
  # once without reading its second argument.
  seconds[r, "naive no-op loop"] <- system.time(
    for (i in seq_len(nrow(rows))) {
      .Call("DeserializeFlann", handle, rows[i, ], PACKAGE = "kelpvane")
    }
  )[["elapsed"]]
  # The same no-op over the rows scaled and transposed, one column per
  # point, through the cached symbol.
  seconds[r, "tight no-op loop"] <- system.time(
    for (i in seq_len(ncol(points))) .Call(symbols$no_op, handle, points[, i])
  )[["elapsed"]]
  # One radius search per point, moves included, against the same centers.
  seconds[r, "RadiusSearch loop"] <- system.time(
    for (i in seq_len(ncol(points))) {
      .Call(symbols$search, handle, points[, i], 1, weights)
    }
  )[["elapsed"]]
}

n <- nrow(timed)
median_seconds <- apply(seconds, 2, median)
results <- data.frame(
  loop = names(median_seconds),
  `million points per second` = signif(n / median_seconds / 1e6, 3),
  `microseconds per point` = signif(1e6 * median_seconds / n, 3),
  `update() / loop` = signif(median_seconds[["update()"]] / median_seconds, 3),
  check.names = FALSE
)
live_after <- nrow(micro_clusters(m))

# predict(): 10,000 points against about 1,000 centers.
p <- kelpvane(radius = radius, lambda = 0)
update(p, warm_up[1:3e4, ], progress = FALSE)
queries <- matrix(runif(2e4), ncol = 2)
times <- replicate(20, system.time(predict(p, queries))[["elapsed"]])
predict_centers <- nrow(micro_clusters(p))

# update() called with few rows at a time: each call has a fixed cost in R,
# so the cost per point depends on the rows per call. The same 20,000 points
# are fed in calls of 1, 100 and 10,000 rows to copies of the model above,
# alternating, median of five rounds, as a ratio to the calls of 10,000 rows.
sizes <- c(1, 100, 10000)
fed <- timed[1:20000, ]
per_point <- matrix(0, 5, length(sizes))
for (r in seq_len(nrow(per_point))) {
  for (k in seq_along(sizes)) {
    copy <- copy_model(m)
    starts <- seq(1, nrow(fed), by = sizes[k])
    per_point[r, k] <- system.time(
      for (i in starts) update(copy, fed[i:(i + sizes[k] - 1), , drop = FALSE], progress = FALSE)
    )[["elapsed"]] / nrow(fed)
  }
}
per_point <- apply(per_point, 2, median)
by_call <- data.frame(
  `rows per call` = format(sizes, big.mark = ",", scientific = FALSE),
  `microseconds per point` = signif(1e6 * per_point, 3),
  `/ calls of 10,000` = signif(per_point / per_point[length(sizes)], 3),
  check.names = FALSE
)

write_report(output, "update() and predict() in steady state",
             command_line("bench/clusterer-throughput.R"), c(
  sprintf(paste("200,000 uniform points on the unit square, radius %s, against",
                "%s live micro-clusters before and %s after; medians of %d",
                "rounds, the loops over the same points. Ratios are from this",
                "run: absolute times move with the machine's load."),
          radius, format(live_before, big.mark = ","),
          format(live_after, big.mark = ","), rounds),
  "",
  markdown_lines(results),
  "",
  sprintf("predict() of 10,000 points against %s micro-clusters: median %.1f ms of 20.",
          format(predict_centers, big.mark = ","), 1000 * median(times)),
  "",
  "update() called with few rows at a time (20,000 points, medians of 5 rounds):",
  "",
  markdown_lines(by_call)
))
