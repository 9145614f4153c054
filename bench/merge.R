# Shards and merge(): how close the merge of shard models comes to the model
# of the whole stream, what it holds, what a merge and its first reading
# cost, and when shards fitted on parallel workers pay. Writes bench/merge.md
# whole, from one run; every figure is a ratio or a difference from it.
#
# 1. Key splits (three clusters far apart and noise, one shard per cluster,
#    the stream ending on a sweep time): the merge against the whole model,
#    at lambda = 0 and with fading on stream times, over five seeds.
# 2. Held-out ARI against the truth of the merge minus that of the whole
#    model: real sets (z-scored; 80% fitted in a random order, 20% predicted;
#    means over five orders) and simulated streams (fitted in time order,
#    the last 20% predicted), split round robin, in time blocks and by key
#    (the truth's class, modulo P), P = 2 to 16, at lambda = 0, at the
#    default lambda (each shard's clock counting its own points) and at the
#    default lambda on stream times. The radius, from suggest_radius() on
#    1,000 rows, is the one of the whole model and of every shard. The merge
#    rule has no constant of its own: nothing here was tuned on these sets.
#    Then the relation methods (macro = "relations" and "joined") on
#    round-robin shards, P = 4 and 16.
# 3. The first reading (macro_clusters()) of the merge of 64 round-robin
#    shards against the whole model's first reading.
# 4. merge() against serialize() of its inputs: 8 models of 10,000
#    micro-clusters that do not overlap, and 8 round-robin shards that do.
# 5. fit_shards() on 4 and 8 multisession workers against one model in this
#    process, for streams of 50,000 to 4 million 5-D points: with the
#    workers started inside the timing (cold) and before it (warm), and
#    shipping the partitions alone.
#
# Usage: R_LIBS=<library> Rscript bench/merge.R [output.md]
suppressPackageStartupMessages(library(kelpvane))
out <- commandArgs(trailingOnly = TRUE)[1]
if (is.na(out)) out <- "bench/merge.md"
started <- Sys.time()
load_before <- readLines("/proc/loadavg")

state <- function(m) getFromNamespace("micro_state", "kelpvane")(m)

fit <- function(x, radius, lambda, gap, time = NULL, ...) {
  m <- kelpvane(radius = radius, lambda = lambda, gap = gap, ...)
  update(m, x, time = time, progress = FALSE)
}

# The merge of the models of the rows of `x` by `key`, in the order of the
# keys; `time`, when given, are the rows' stream times.
merged_shards <- function(x, key, radius, lambda, gap, time = NULL, ...) {
  models <- lapply(sort(unique(key)), function(k) {
    rows <- key == k
    fit(x[rows, , drop = FALSE], radius, lambda, gap, time = time[rows], ...)
  })
  # The warning the relation methods give on overlapping shards is what the
  # relation table measures.
  withCallingHandlers(do.call(merge, unname(models)),
                      kelpvane_merge_thin_relations = function(w) invokeRestart("muffleWarning"))
}

radius_of <- function(x) {
  set.seed(1)
  suggest_radius(x[sample(nrow(x), min(nrow(x), 1000)), , drop = FALSE])
}

fmt <- function(x, digits = 3) {
  ifelse(is.na(x), "", formatC(x, digits = digits, format = "f", big.mark = ","))
}
count <- function(x) formatC(x, format = "d", big.mark = ",")

md_table <- function(d) {
  c(paste("|", paste(names(d), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(d)), collapse = " | "), "|"),
    apply(d, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}

# ---- 1. Key splits ----------------------------------------------------------

keyed_stream <- function(seed) {
  s <- simulate_stream(n = 30000, k = 3, drift = 0.0002, noise = 0.05, seed = seed)
  key <- as.integer(s$label)
  key[is.na(key)] <- rep(1:3, length.out = sum(is.na(key)))
  x <- as.matrix(s[, c("x1", "x2")])
  x[, 1] <- x[, 1] + 10 * key
  list(x = x, key = key)
}

key_split <- function(seed, lambda) {
  s <- keyed_stream(seed)
  t <- if (lambda > 0) seq_len(nrow(s$x))
  whole <- fit(s$x, 0.03, lambda, 1000, time = t)
  merged <- merged_shards(s$x, s$key, 0.03, lambda, 1000, time = t)
  a <- state(whole)
  b <- state(merged)
  ia <- order(a$centers[, 1], a$centers[, 2])
  ib <- order(b$centers[, 1], b$centers[, 2])
  same <- length(ia) == length(ib)
  rel <- function(st, o) {
    rank <- match(seq_along(o), o)
    r <- st$relations
    r$weight[order(paste(pmin(rank[r$a], rank[r$b]), pmax(rank[r$a], rank[r$b])))]
  }
  data.frame(
    seed = seed, lambda = lambda,
    clock = if (lambda > 0) "stream times" else "count",
    ends_on_sweep = if (lambda > 0) "yes" else "",
    micro = paste(length(ia), "/", length(ib)),
    center = if (same) max(abs(a$centers[ia, ] - b$centers[ib, ])) else NA,
    weight = if (same) max(abs(a$weight[ia] - b$weight[ib]) / a$weight[ia]) else NA,
    relations = paste(nrow(a$relations), "/", nrow(b$relations)),
    relation = if (same && nrow(a$relations) == nrow(b$relations)) {
      max(abs(rel(a, ia) - rel(b, ib)) / rel(a, ia))
    } else NA
  )
}
key_table <- do.call(rbind, c(lapply(1:5, key_split, lambda = 0),
                              lapply(1:5, key_split, lambda = 0.004)))

# ---- 2. Held-out ARI ------------------------------------------------------------

settings_grid <- data.frame(
  setting = c("lambda = 0", "default lambda, counting", "default lambda, stream times"),
  lambda = c(0, 0.00125, 0.00125), timed = c(FALSE, FALSE, TRUE)
)
splits <- c("round robin", "time blocks", "key")
shard_counts <- c(2, 4, 8, 16)

shard_keys <- function(split, P, n, label) {
  switch(split,
    "round robin" = rep_len(seq_len(P), n),
    "time blocks" = ceiling(seq_len(n) * P / n),
    "key" = {
      k <- as.integer(factor(label))
      k[is.na(k)] <- 0L
      k %% P
    }
  )
}

# Every cell of one set in one row order: `x` fitted, `held` predicted.
set_cells <- function(name, kind, x, label, held, held_label) {
  r <- radius_of(x)
  n <- nrow(x)
  score <- function(m) adjusted_rand_index(predict(m, held), held_label)
  rows <- list()
  for (i in seq_len(nrow(settings_grid))) {
    g <- settings_grid[i, ]
    t <- if (g$timed) seq_len(n)
    whole <- fit(x, r, g$lambda, 500, time = t)
    ari_whole <- score(whole)
    micro_whole <- nrow(micro_clusters(whole))
    for (split in splits) {
      for (P in shard_counts) {
        key <- shard_keys(split, P, n, label)
        merged <- merged_shards(x, key, r, g$lambda, 500, time = t)
        rows[[length(rows) + 1]] <- data.frame(
          set = name, kind = kind, setting = g$setting, split = split, P = P,
          ari_whole = ari_whole, ari_merged = score(merged),
          micro_whole = micro_whole, micro_merged = nrow(micro_clusters(merged))
        )
      }
    }
  }
  do.call(rbind, rows)
}

real_set <- function(name, x, label) {
  keep <- stats::complete.cases(x) & !is.na(label)
  x <- scale(as.matrix(x[keep, ]))
  x <- x[, apply(x, 2, stats::sd) > 0, drop = FALSE]
  label <- as.integer(factor(label[keep]))
  set.seed(2)
  rows <- sample(nrow(x), min(nrow(x), 20000))
  list(name = name, x = x[rows, ], label = label[rows])
}

real_cells <- function(set, order_seed) {
  set.seed(order_seed)
  n <- nrow(set$x)
  rows <- sample(n)
  train <- rows[seq_len(floor(0.8 * n))]
  held <- rows[-seq_len(floor(0.8 * n))]
  cells <- set_cells(set$name, "real", set$x[train, ], set$label[train],
                     set$x[held, ], set$label[held])
  cells$order <- order_seed
  cells
}

simulated_cells <- function(name, d, k, seed) {
  s <- simulate_stream(25000, k = k, d = d, drift = 0.0002, noise = 0.05, seed = seed)
  x <- as.matrix(s[, setdiff(names(s), "label")])
  label <- ifelse(is.na(s$label), 0L, as.integer(s$label))
  train <- 1:20000
  held <- 20001:25000
  cells <- set_cells(name, "simulated", x[train, ], label[train], x[held, ], label[held])
  cells$order <- 1
  cells
}

e <- new.env()
utils::data("Shuttle", "Satellite", "LetterRecognition", package = "mlbench", envir = e)
real_sets <- list(
  real_set("Shuttle", e$Shuttle[, 1:9], e$Shuttle$Class),
  real_set("Satellite", e$Satellite[, 1:36], e$Satellite$classes),
  real_set("Letter", e$LetterRecognition[, -1], e$LetterRecognition$lettr)
)
jobs <- c(
  unlist(lapply(real_sets, function(set) lapply(1:5, function(o) list(set, o))),
         recursive = FALSE),
  list(list("sim d = 2, k = 4", 2, 4, 1), list("sim d = 5, k = 5", 5, 5, 2))
)
# The relation methods on round-robin shards: the grouping that relations
# alone make, against the whole model's, on the same rows.
relation_cells <- function(name, x, label, held, held_label) {
  r <- radius_of(x)
  rows <- list()
  for (macro in c("relations", "joined")) {
    for (timed in c(FALSE, TRUE)) {
      lambda <- if (timed) 0.00125 else 0
      t <- if (timed) seq_len(nrow(x))
      whole <- fit(x, r, lambda, 500, time = t, macro = macro)
      ari_whole <- adjusted_rand_index(predict(whole, held), held_label)
      for (P in c(4, 16)) {
        merged <- merged_shards(x, rep_len(seq_len(P), nrow(x)), r, lambda, 500,
                                time = t, macro = macro)
        rows[[length(rows) + 1]] <- data.frame(
          set = name, macro = macro,
          setting = if (timed) "default lambda, stream times" else "lambda = 0", P = P,
          ari_whole = ari_whole,
          ari_merged = adjusted_rand_index(predict(merged, held), held_label),
          groups_whole = length(unique(stats::na.omit(micro_clusters(whole)$macro))),
          groups_merged = length(unique(stats::na.omit(micro_clusters(merged)$macro)))
        )
      }
    }
  }
  do.call(rbind, rows)
}
relation_jobs <- c(
  lapply(real_sets, function(set) {
    set.seed(1)
    rows <- sample(nrow(set$x))
    train <- rows[seq_len(floor(0.8 * length(rows)))]
    held <- rows[-seq_len(floor(0.8 * length(rows)))]
    list(set$name, set$x[train, ], set$label[train], set$x[held, ], set$label[held])
  }),
  lapply(list(list("sim d = 2, k = 4", 2, 4, 1), list("sim d = 5, k = 5", 5, 5, 2)),
         function(sim) {
    s <- simulate_stream(25000, k = sim[[3]], d = sim[[2]], drift = 0.0002, noise = 0.05,
                         seed = sim[[4]])
    x <- as.matrix(s[, setdiff(names(s), "label")])
    label <- ifelse(is.na(s$label), 0L, as.integer(s$label))
    list(sim[[1]], x[1:20000, ], label[1:20000], x[20001:25000, ], label[20001:25000])
  })
)
relation_table <- do.call(rbind, parallel::mclapply(relation_jobs, function(job) {
  do.call(relation_cells, job)
}, mc.cores = 4, mc.preschedule = FALSE))

cells <- parallel::mclapply(jobs, function(job) {
  if (is.character(job[[1]])) do.call(simulated_cells, job) else real_cells(job[[1]], job[[2]])
}, mc.cores = 4, mc.preschedule = FALSE)
failed <- vapply(cells, inherits, logical(1), "try-error")
if (any(failed)) stop(cells[failed][[1]])
cells <- do.call(rbind, cells)
cells$difference <- cells$ari_merged - cells$ari_whole

# Means over the orders, per cell.
cell_means <- stats::aggregate(
  cbind(ari_whole, ari_merged, difference, micro_whole, micro_merged) ~
    set + kind + setting + split + P, data = cells, FUN = mean)
order_spread <- stats::aggregate(difference ~ set + kind + setting + split + P,
                                 data = cells, FUN = function(v) diff(range(v)))
cell_means$order_range <- order_spread$difference[match(
  do.call(paste, cell_means[1:5]), do.call(paste, order_spread[1:5]))]

summary_by <- function(d) {
  data.frame(
    cells = nrow(d),
    mean_difference = mean(d$difference),
    worst = min(d$difference),
    below_0.1 = sum(d$difference < -0.1),
    below_0.05 = sum(d$difference < -0.05),
    micro_ratio = stats::median(d$micro_merged / d$micro_whole)
  )
}
overview <- do.call(rbind, lapply(split(cell_means, list(cell_means$kind, cell_means$split),
                                        drop = TRUE), function(d) {
  cbind(data.frame(kind = d$kind[1], split = d$split[1]), summary_by(d))
}))

# ---- 3. First reading of a 64-shard merge --------------------------------------

median_seconds <- function(f, runs = 7, calls = 1) {
  timing <- function(i) system.time(for (j in seq_len(calls)) f())[["elapsed"]] / calls
  stats::median(vapply(seq_len(runs), timing, 0))
}

# The first reading of a copy of `m` (made outside the timing), `runs` times.
first_reading <- function(m, runs = 5) {
  stats::median(vapply(seq_len(runs), function(i) {
    copy <- copy_model(m)
    system.time(macro_clusters(copy))[["elapsed"]]
  }, 0))
}
reading_stream <- simulate_stream(n = 256000, k = 8, d = 5, drift = 0.0001, noise = 0.05,
                                  seed = 31)
reading_x <- as.matrix(reading_stream[, 1:5])
reading_r <- radius_of(reading_x)
reading_whole <- fit(reading_x, reading_r, 0, 500)
reading_merged <- merged_shards(reading_x, rep_len(1:64, nrow(reading_x)), reading_r, 0, 500)
reading_table <- data.frame(
  model = c("whole stream", "merge of 64 round-robin shards"),
  micro_clusters = count(c(nrow(micro_clusters(reading_whole)),
                           nrow(micro_clusters(reading_merged)))),
  first_reading_ms = fmt(1000 * c(first_reading(reading_whole), first_reading(reading_merged)), 1)
)
reading_ratio <- first_reading(reading_merged) / first_reading(reading_whole)

# ---- 4. merge() vs serialize() ---------------------------------------------------

apart_models <- lapply(1:8, function(k) {
  set.seed(k)
  # Points on a grid wider than the radius: each becomes its own center.
  grid <- as.matrix(expand.grid(x1 = 1:100, x2 = 1:100)) + k * 1000
  fit(grid[sample(nrow(grid)), ], 0.4, 0, 500)
})
cost_row <- function(label, models) {
  merge_s <- median_seconds(function() do.call(merge, models), calls = 3)
  serialize_s <- median_seconds(function() lapply(models, serialize, NULL), calls = 3)
  # Reading the merged model back from its bytes builds the same model.
  saved <- serialize(do.call(merge, models), NULL)
  unserialize_s <- median_seconds(function() unserialize(saved), calls = 3)
  data.frame(models = label,
             micro_clusters = count(sum(vapply(models, function(m) nrow(micro_clusters(m)), 1))),
             merged_micro_clusters = count(nrow(micro_clusters(do.call(merge, models)))),
             merge_ms = fmt(1000 * merge_s, 1), serialize_ms = fmt(1000 * serialize_s, 1),
             merge_vs_serialize = fmt(merge_s / serialize_s, 2),
             unserialize_merged_ms = fmt(1000 * unserialize_s, 1))
}
rr_x <- reading_x[1:160000, ]
rr_key <- rep_len(1:8, nrow(rr_x))
overlapping_models <- lapply(1:8, function(k) fit(rr_x[rr_key == k, ], reading_r, 0, 500))
cost_table <- rbind(cost_row("8 apart, 10,000 micro-clusters each", apart_models),
                    cost_row("8 round-robin shards of one stream", overlapping_models))

# ---- 5. When shards pay ------------------------------------------------------------

pay_rows <- list()
if (requireNamespace("future", quietly = TRUE)) {
  pay_stream <- simulate_stream(n = 4000000, k = 8, d = 5, drift = 0.00002, noise = 0.05,
                                seed = 41)
  pay_x <- as.matrix(pay_stream[, 1:5])
  pay_r <- radius_of(pay_x)
  settings <- kelpvane(radius = pay_r, lambda = 1e-5, gap = 50000)
  for (n in c(50000, 200000, 1000000, 4000000)) {
    x <- pay_x[seq_len(n), ]
    one <- stats::median(vapply(1:3, function(i) {
      system.time(fit(x, pay_r, 1e-5, 50000, time = seq_len(n)))[["elapsed"]]
    }, 0))
    for (workers in c(4, 8)) {
      key <- rep_len(seq_len(workers), n)
      parts <- lapply(seq_len(workers), function(k) {
        part <- as.data.frame(x[key == k, ])
        part$t <- which(key == k)
        part
      })
      cold <- system.time({
        future::plan(future::multisession, workers = workers)
        fit_shards(parts, settings, time = "t")
      })[["elapsed"]]
      warm <- stats::median(vapply(1:3, function(i) {
        system.time(fit_shards(parts, settings, time = "t"))[["elapsed"]]
      }, 0))
      ship <- stats::median(vapply(1:3, function(i) {
        system.time(lapply(lapply(parts, function(p) future::future(nrow(p))),
                           future::value))[["elapsed"]]
      }, 0))
      future::plan(future::sequential)
      pay_rows[[length(pay_rows) + 1]] <- data.frame(
        points = count(n), workers = workers, points_per_shard = count(n / workers),
        one_model_s = fmt(one, 2), cold_s = fmt(cold, 2), warm_s = fmt(warm, 2),
        shipping_s = fmt(ship, 2), speedup_warm = fmt(one / warm, 2),
        speedup_cold = fmt(one / cold, 2)
      )
    }
  }
}
pay_table <- do.call(rbind, pay_rows)

# ---- The report ---------------------------------------------------------------------

cpu <- sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
commit <- tryCatch(system2("git", c("rev-parse", "--short", "HEAD"), stdout = TRUE),
                   error = function(e) "unknown", warning = function(w) "unknown")
load_after <- readLines("/proc/loadavg")
minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))

detail <- cell_means
detail$P <- as.integer(detail$P)
detail <- detail[order(detail$kind, detail$set, detail$setting, detail$split, detail$P), ]
detail_md <- data.frame(
  set = detail$set, setting = detail$setting, split = detail$split, P = detail$P,
  ARI_whole = fmt(detail$ari_whole), ARI_merged = fmt(detail$ari_merged),
  difference = fmt(detail$difference), over_orders = fmt(detail$order_range),
  micro_whole = count(round(detail$micro_whole)), micro_merged = count(round(detail$micro_merged))
)
at8 <- cell_means[cell_means$P == 8 & cell_means$split %in% c("round robin", "time blocks"), ]
at8_wide <- stats::aggregate(difference ~ set + split, data = at8, FUN = mean)
at8_md <- data.frame(set = at8_wide$set, split = at8_wide$split)
for (g in settings_grid$setting) {
  cell <- at8[at8$setting == g, ]
  at8_md[[g]] <- fmt(cell$difference[match(paste(at8_md$set, at8_md$split),
                                           paste(cell$set, cell$split))])
}
at8_md$mean <- fmt(at8_wide$difference)
blocks <- cell_means[cell_means$split == "time blocks" &
                       cell_means$setting == "default lambda, stream times", ]
blocks_md <- data.frame(set = blocks$set, P = as.integer(blocks$P),
                        micro_whole = count(round(blocks$micro_whole)),
                        micro_merged = count(round(blocks$micro_merged)),
                        ratio = fmt(blocks$micro_merged / blocks$micro_whole, 2))
key_md <- data.frame(
  seed = key_table$seed, lambda = key_table$lambda, clock = key_table$clock,
  `micro-clusters (whole / merged)` = key_table$micro,
  `largest center distance` = formatC(key_table$center, digits = 1, format = "e"),
  `largest relative weight difference` = formatC(key_table$weight, digits = 1, format = "e"),
  `relations (whole / merged)` = key_table$relations,
  `largest relative relation difference` = formatC(key_table$relation, digits = 1, format = "e"),
  check.names = FALSE
)
overview_md <- data.frame(
  kind = overview$kind, split = overview$split, cells = overview$cells,
  `mean difference` = fmt(overview$mean_difference),
  `worst cell` = fmt(overview$worst),
  `cells below -0.1` = overview$below_0.1, `cells below -0.05` = overview$below_0.05,
  `micro-clusters merged / whole (median)` = fmt(overview$micro_ratio, 2),
  check.names = FALSE
)

report <- c(
  "# Shards and merge() (bench/merge.R, one run)",
  "",
  sprintf("Run %s on commit %s, %s minutes; %s, %d cores, shared (load average %s before, %s after).",
          format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC"), commit, fmt(minutes, 0), cpu,
          parallel::detectCores(), strsplit(load_before, " ")[[1]][1],
          strsplit(load_after, " ")[[1]][1]),
  "Only ratios and differences carry over to other machines.",
  "",
  "## Key splits: the merge against the whole model",
  "",
  "Three clusters 10 units apart and 5% noise, 30,000 points, radius 0.03, gap 1,000;",
  "one shard per cluster (noise dealt round the shards), so that no micro-cluster is",
  "shared. With fading, every shard is fed its rows' stream times, and the stream ends",
  "on a sweep time (30,000) that two of the shards do not reach. Centers matched by",
  "position.",
  "",
  md_table(key_md),
  "",
  "## Held-out ARI: merged minus whole",
  "",
  "Real sets (mlbench; z-scored, at most 20,000 rows, 80% fitted in a random order and",
  "20% predicted; each cell the mean over 5 orders, \"over orders\" the range of the",
  "difference over them) and simulated streams (25,000 points with drift and 5% noise,",
  "the first 20,000 fitted in time order, the last 5,000 predicted). Shards: round",
  "robin, time blocks (P consecutive blocks), key (the true class modulo P). Gap 500.",
  "No constant of the merge was chosen on these sets.",
  "",
  md_table(overview_md),
  "",
  "Round robin and time blocks at P = 8, merged minus whole, by setting and their mean:",
  "",
  md_table(at8_md),
  "",
  "Time blocks on stream times (default lambda): micro-clusters of the merge against",
  "the whole model's.",
  "",
  md_table(blocks_md),
  "",
  "The relation methods (`macro = \"relations\"` and `\"joined\"`), round robin:",
  "held-out ARI of the whole model and of the merge (real sets in one order), and the",
  "macro-clusters each holds.",
  "",
  md_table(data.frame(
    set = relation_table$set, macro = relation_table$macro,
    setting = relation_table$setting, P = relation_table$P,
    ARI_whole = fmt(relation_table$ari_whole), ARI_merged = fmt(relation_table$ari_merged),
    difference = fmt(relation_table$ari_merged - relation_table$ari_whole),
    groups = paste(relation_table$groups_whole, "/", relation_table$groups_merged)
  )),
  "",
  "Every cell:",
  "",
  md_table(detail_md),
  "",
  "## The first reading of a 64-shard merge",
  "",
  sprintf("256,000 5-D points (8 clusters, 5%% noise), radius %s, lambda = 0; the merge of 64", fmt(reading_r)),
  "round-robin shards against the model of the whole stream. The first reading",
  "(`macro_clusters()` of a copy, which groups the micro-clusters); medians of 5.",
  "",
  md_table(reading_table),
  "",
  sprintf("Ratio merged / whole: %s.", fmt(reading_ratio, 2)),
  "",
  "## merge() against serialize() of its inputs",
  "",
  "Medians of 7 timings of 3 calls each. Reading the merged model back from its",
  "serialized bytes (`unserialize()`) builds the same model, center tree and checks",
  "included: the floor of any merge that builds it.",
  "",
  md_table(cost_table),
  "",
  "## When shards pay",
  "",
  "`fit_shards()` on multisession workers (round-robin partitions with their stream",
  "times, shipping and merge included) against one model fed the same stream in this",
  "process; 5-D points, lambda = 1e-5, gap 50,000. Cold: the workers started inside the",
  "timing; warm: started before (medians of 3); shipping: the partitions sent to the",
  "workers and a count sent back, nothing fitted (medians of 3).",
  "",
  if (length(pay_rows) > 0) md_table(pay_table) else "future is not installed: not measured."
)
writeLines(report, out)
