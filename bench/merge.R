# Shards and merge(): how close the merge of shard models comes to the model
# of the whole stream, what a merge costs beside serialize(), and the
# throughput of shards on parallel workers beside one model. All figures are
# ratios or differences from one run.
#
# 1. Shards split by cluster (3 clusters far apart, 2-D): at lambda = 0, and
#    at lambda > 0 with update(time =), the largest distance between a
#    center of the merge and the matching center of the whole model, and the
#    largest relative difference of their weights.
# 2. Round-robin shards, P = 4 and 8, on simulated streams (2-D to 10-D) and
#    two real data sets (shuffled, scaled): held-out ARI against the truth of
#    the whole model and of the merge (lambda = 0 on the real sets, which
#    have no order; lambda > 0 with stream times on the simulated ones).
# 3. merge() of 8 models of 10,000 micro-clusters each, beside serialize()
#    of the same 8 models.
# 4. P = 8 multisession workers through fit_shards() (shipping and merge
#    included) beside one model fed the same stream in this process, on a
#    stream of 1.2 million 5-D points (shorter streams gain less: workers'
#    fixed costs weigh more).
#
# Writes bench/merge.md. Usage, from the package root:
#   R_LIBS=<library> Rscript bench/merge.R [output.md]
suppressPackageStartupMessages(library(kelpvane))
source("bench/report.R")

fit <- function(x, radius, lambda, gap, time = NULL) {
  m <- kelpvane(radius = radius, lambda = lambda, gap = gap)
  update(m, x, time = time, progress = FALSE)
}

merged_shards <- function(x, key, radius, lambda, gap, timed) {
  t <- seq_len(nrow(x))
  models <- lapply(sort(unique(key)), function(k) {
    fit(x[key == k, , drop = FALSE], radius, lambda, gap,
        time = if (timed) t[key == k])
  })
  do.call(merge, unname(models))
}

# ---- 1. Split by cluster ---------------------------------------------------

state <- function(m) getFromNamespace("micro_state", "kelpvane")(m)

by_cluster <- function(lambda) {
  s <- simulate_stream(n = 30000, k = 3, drift = 0.0002, seed = 11)
  x <- as.matrix(s[, c("x1", "x2")])
  x[, 1] <- x[, 1] + 10 * as.integer(s$label)
  timed <- lambda > 0
  whole <- fit(x, 0.03, lambda, 1000, time = if (timed) seq_len(nrow(x)))
  merged <- merged_shards(x, s$label, 0.03, lambda, 1000, timed)
  a <- state(whole)
  b <- state(merged)
  ia <- order(a$centers[, 1], a$centers[, 2])
  ib <- order(b$centers[, 1], b$centers[, 2])
  same <- length(ia) == length(ib)
  data.frame(
    lambda = lambda, time = if (timed) "stream times" else "count",
    centers_whole = length(ia), centers_merged = length(ib),
    max_center_distance = if (same) max(abs(a$centers[ia, ] - b$centers[ib, ])) else NA,
    max_weight_rel_diff = if (same) max(abs(a$weight[ia] - b$weight[ib]) / a$weight[ia]) else NA,
    relations_whole = nrow(a$relations), relations_merged = nrow(b$relations)
  )
}
split_table <- do.call(rbind, lapply(c(0, 0.001), by_cluster))

# ---- 2. Round-robin shards: held-out ARI ------------------------------------

radius_of <- function(x) {
  set.seed(1)
  suggest_radius(x[sample(nrow(x), min(nrow(x), 1000)), , drop = FALSE])
}

round_robin <- function(name, x, label, held, held_label, lambda, gap) {
  r <- radius_of(x)
  timed <- lambda > 0
  whole <- fit(x, r, lambda, gap, time = if (timed) seq_len(nrow(x)))
  ari <- function(m) adjusted_rand_index(predict(m, held), held_label)
  # How much the whole model itself moves with the order of its rows, where
  # the rows have no order of their own: a yardstick for the differences.
  other_order <- if (timed) NA else {
    set.seed(3)
    ari(fit(x[sample(nrow(x)), , drop = FALSE], r, lambda, gap))
  }
  rows <- lapply(c(4, 8), function(P) {
    key <- rep_len(seq_len(P), nrow(x))
    merged <- merged_shards(x, key, r, lambda, gap, timed)
    data.frame(set = name, d = ncol(x), P = P, lambda = lambda,
               ari_whole = ari(whole), ari_whole_other_order = other_order,
               ari_merged = ari(merged),
               difference = ari(merged) - ari(whole),
               micro_whole = nrow(micro_clusters(whole)),
               micro_merged = nrow(micro_clusters(merged)))
  })
  do.call(rbind, rows)
}

simulated <- list(
  list("sim d = 2, k = 4", 2, 4, 1),
  list("sim d = 5, k = 5", 5, 5, 2),
  list("sim d = 10, k = 8", 10, 8, 6)
)
quality_rows <- lapply(simulated, function(set) {
  s <- simulate_stream(25000, k = set[[3]], d = set[[2]], drift = 0.0002, seed = set[[4]])
  x <- as.matrix(s[, setdiff(names(s), "label")])
  train <- 1:20000
  held <- 20001:25000
  round_robin(set[[1]], x[train, ], s$label[train], x[held, ], s$label[held],
              lambda = 0.0002, gap = 5000)
})

real <- function(name, x, label) {
  set.seed(2)
  keep <- stats::complete.cases(x)
  x <- scale(as.matrix(x[keep, ]))
  x <- x[, apply(x, 2, stats::sd) > 0, drop = FALSE]
  label <- label[keep]
  rows <- sample(nrow(x), min(nrow(x), 20000))
  train <- rows[seq_len(floor(0.8 * length(rows)))]
  held <- setdiff(rows, train)
  round_robin(name, x[train, ], label[train], x[held, ], label[held],
              lambda = 0, gap = 1000)
}
if (requireNamespace("mlbench", quietly = TRUE)) {
  e <- new.env()
  utils::data("Shuttle", "Satellite", package = "mlbench", envir = e)
  quality_rows <- c(quality_rows, list(
    real("Shuttle (mlbench)", e$Shuttle[, 1:9], e$Shuttle$Class),
    real("Satellite (mlbench)", e$Satellite[, 1:36], e$Satellite$classes)
  ))
}
quality_table <- do.call(rbind, quality_rows)

# ---- 3. Merge of 8 models of 10,000 micro-clusters vs serialize() ----------

# Seconds per call: the median of `runs` timings of `calls` calls each, as
# one serialize() of the 8 takes a few milliseconds, near the clock's step.
median_seconds <- function(f, runs = 7, calls = 10) {
  timing <- function(i) system.time(for (j in seq_len(calls)) f())[["elapsed"]] / calls
  stats::median(vapply(seq_len(runs), timing, 0))
}

big_models <- lapply(1:8, function(k) {
  set.seed(k)
  # Points on a grid wider than the radius: each becomes its own center.
  grid <- as.matrix(expand.grid(x1 = 1:100, x2 = 1:100)) + k * 1000
  m <- kelpvane(radius = 0.4, lambda = 0)
  update(m, grid[sample(nrow(grid)), ], progress = FALSE)
})
stopifnot(all(vapply(big_models, function(m) nrow(micro_clusters(m)), 1) == 10000))
merge_seconds <- median_seconds(function() do.call(merge, big_models))
serialize_seconds <- median_seconds(function() lapply(big_models, serialize, NULL))
cost_table <- data.frame(
  models = 8, micro_clusters_each = 10000,
  merge_ms = 1000 * merge_seconds, serialize_ms = 1000 * serialize_seconds,
  ratio = merge_seconds / serialize_seconds
)

# ---- 4. P = 8 workers vs one model -----------------------------------------

throughput_table <- NULL
if (requireNamespace("future", quietly = TRUE)) {
  s <- simulate_stream(n = 1200000, k = 8, d = 5, drift = 0.0001, seed = 21)
  x <- as.matrix(s[, setdiff(names(s), "label")])
  r <- radius_of(x)
  settings <- kelpvane(radius = r, lambda = 0.00001, gap = 50000)
  one <- system.time(fit(x, r, 0.00001, 50000, time = seq_len(nrow(x))))[["elapsed"]]
  key <- rep_len(1:8, nrow(x))
  parts <- lapply(1:8, function(k) {
    part <- as.data.frame(x[key == k, ])
    part$t <- which(key == k)
    part
  })
  future::plan(future::multisession, workers = 8)
  # Workers started (and kelpvane loaded in them) before the clock runs.
  invisible(fit_shards(lapply(parts, utils::head, 10), settings, time = "t"))
  eight <- system.time(fit_shards(parts, settings, time = "t"))[["elapsed"]]
  # What shipping the partitions alone costs.
  ship <- system.time(lapply(lapply(parts, function(p) future::future(nrow(p))),
                             future::value))[["elapsed"]]
  future::plan(future::sequential)
  throughput_table <- data.frame(
    points = nrow(x), d = ncol(x), one_model_s = one, eight_workers_s = eight,
    shipping_only_s = ship, speedup = one / eight
  )
}

table_lines <- function(d) {
  numbers <- vapply(d, is.numeric, TRUE)
  d[numbers] <- lapply(d[numbers], signif, 3)
  markdown_lines(d)
}
args <- commandArgs(trailingOnly = TRUE)
output <- if (length(args) > 0) args[1] else "bench/merge.md"
write_report(output, "Shards and merge()", command_line("bench/merge.R"), c(
  "Ratios and differences from one run; absolute times move with the machine's load.",
  "",
  "## Shards split by cluster vs the whole model",
  "",
  table_lines(split_table),
  "",
  "## Round-robin shards: held-out ARI",
  "",
  table_lines(quality_table),
  "",
  "## merge() of 8 models vs serialize()",
  "",
  table_lines(cost_table),
  if (!is.null(throughput_table)) c(
    "",
    "## 8 workers (fit_shards, multisession) vs one model",
    "",
    table_lines(throughput_table)
  )
))
