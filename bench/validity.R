# The validity score without labels, as ratios and shares from one run:
#
# 1. Ranking: on two moons, two rings and four blobs, each in 2-D and 6-D
#    (moons and rings get four more coordinates of Gaussian noise, sd 0.05),
#    10,000 points, models with the radius the model chooses, half of it and
#    four times it, and with the chosen radius and k = 1, 2, 4, 8. Each model
#    is scored by the adjusted Rand index of predict() on all rows (NA
#    counting as a group of its own) and, without the labels, by validity
#    scores of its strong micro-clusters. For every pair of models of one set
#    whose ARIs differ by 0.3 or more, a score ranks it right when it puts
#    the model of the higher ARI higher. Scores compared: the package's
#    density-based validity (glance(m)$validity); the same with one
#    macro-cluster scored 0 or NA instead of -1; and a density-based
#    silhouette, the weighted mean over strong micro-clusters of
#    (b - a) / max(a, b), with b the micro-cluster's lowest reachability to
#    another macro-cluster and a its macro-cluster's sparseness (both as the
#    package measures them; computed here in plain R over all pairs).
#    The score, its constants and its treatment of one cluster were chosen
#    on the tuning seeds (101 to 103); the held-out seeds (1 to 5) were run
#    only to be reported.
# 2. Cost: evaluate_stream() without labels (windows of 1,000) against the
#    same test then train by hand (predict() then update() per window), and
#    against one update() and one predict() of all the points, on the README
#    stream, 6-D blobs and 6-D moons of 20,000 points (medians of 3 runs),
#    with the test then train by hand plus one validity reading per window
#    beside them;
#    and one validity reading against the number of strong micro-clusters.
#
# Run from the package root: Rscript bench/validity.R [output.md]
suppressPackageStartupMessages(library(kelpvane))
options(width = 150)

arguments <- commandArgs(trailingOnly = TRUE)
output <- if (length(arguments) > 0) arguments[1] else "bench/validity.md"

tuning_seeds <- 101:103
held_out_seeds <- 1:5

# ---- Sets -------------------------------------------------------------------

# Two moons and two rings as bench/quality.R and bench/shapes.R draw them.
source("bench/protocol.R")
head_lines <- machine_lines(command_line("bench/validity.R", arguments))

four_blobs <- function(n, d, seed) {
  s <- simulate_stream(n, k = 4, d = d, seed = seed)
  list(x = as.matrix(s[, seq_len(d)]), label = as.integer(s$label))
}

make_set <- function(shape, d, n, seed) {
  set <- switch(shape,
    moons = two_moons(n, seed = seed),
    rings = rings(n, seed = seed),
    blobs = four_blobs(n, d, seed)
  )
  if (is.data.frame(set)) set <- list(x = as.matrix(set[, 1:2]), label = set$label)
  if (ncol(set$x) < d) {
    extra <- matrix(stats::rnorm(n * (d - 2), sd = 0.05), n)
    colnames(extra) <- paste0("x", 3:d)
    set$x <- cbind(set$x, extra)
  }
  set
}

settings <- data.frame(
  setting = c("radius chosen", "radius x 0.5", "radius x 4", "k = 1", "k = 2",
              "k = 4", "k = 8"),
  factor = c(1, 0.5, 4, 1, 1, 1, 1),
  k = c(NA, NA, NA, 1, 2, 4, 8)
)

# ---- The density silhouette, in plain R over all pairs ----------------------

# Core distances, reachabilities and sparseness exactly as the package
# measures them, from the suite's plain-R reference.
source("tests/testthat/helper-validity-reference.R")

density_silhouette <- function(m) {
  parts <- density_parts(m)
  if (is.null(parts)) return(NA_real_)
  if (length(parts$sparse) == 1) return(-1)
  score <- 0
  for (group in names(parts$sparse)) {
    inside <- parts$g == as.integer(group)
    b <- apply(parts$reach[inside, !inside, drop = FALSE], 1, min)
    a <- parts$sparse[[group]]
    score <- score + sum(parts$w[inside] * (b - a) / pmax(b, a))
  }
  score / sum(parts$w)
}

# ---- 1. Ranking -------------------------------------------------------------

fit <- function(set, setting) {
  chooser <- kelpvane()
  update(chooser, set$x[1:1000, ])
  radius <- chooser$radius
  m <- if (setting$setting == "radius chosen") {
    kelpvane()
  } else {
    kelpvane(radius = radius * setting$factor,
             k = if (is.na(setting$k)) NULL else setting$k)
  }
  update(m, set$x)
  m
}

scored_models <- function(seeds) {
  rows <- list()
  for (seed in seeds) for (shape in c("moons", "rings", "blobs")) for (d in c(2, 6)) {
    set <- make_set(shape, d, 10000, seed)
    for (i in seq_len(nrow(settings))) {
      m <- fit(set, settings[i, ])
      predicted <- predict(m, set$x)
      predicted[is.na(predicted)] <- 0L
      g <- glance(m)
      rows[[length(rows) + 1]] <- data.frame(
        seed = seed, set = sprintf("%s %d-D", shape, d),
        setting = settings$setting[i], strong = g$strong,
        macro_clusters = g$macro_clusters,
        ari = adjusted_rand_index(predicted, set$label),
        validity = g$validity, silhouette = density_silhouette(m)
      )
    }
  }
  out <- do.call(rbind, rows)
  one <- out$macro_clusters == 1
  out$one_zero <- ifelse(one, 0, out$validity)
  out$one_na <- ifelse(one, NA, out$validity)
  out
}

# Pairs of one set and seed whose ARIs differ by 0.3 or more, and whether
# each score ranks them as the ARI does (a tie or an NA is wrong).
ranked_pairs <- function(models, scores) {
  rows <- list()
  for (key in unique(paste(models$seed, models$set))) {
    r <- models[paste(models$seed, models$set) == key, ]
    for (i in seq_len(nrow(r) - 1)) for (j in (i + 1):nrow(r)) {
      gap <- r$ari[i] - r$ari[j]
      if (abs(gap) < 0.3) next
      right <- vapply(stats::setNames(nm = scores), function(s) {
        v <- r[[s]][c(i, j)]
        isTRUE(sign(v[1] - v[2]) == sign(gap))
      }, TRUE)
      rows[[length(rows) + 1]] <- data.frame(seed = r$seed[1], set = r$set[1],
                                             as.list(right))
    }
  }
  do.call(rbind, rows)
}

scores <- c(validity = "validity", "validity, one cluster 0" = "one_zero",
            "validity, one cluster NA" = "one_na",
            "density silhouette" = "silhouette")

share_table <- function(pairs, by = NULL) {
  groups <- if (is.null(by)) list(all = rep(TRUE, nrow(pairs))) else
    lapply(stats::setNames(nm = unique(pairs[[by]])), function(v) pairs[[by]] == v)
  out <- do.call(rbind, lapply(names(groups), function(name) {
    p <- pairs[groups[[name]], ]
    data.frame(pairs = name, count = nrow(p),
               as.list(vapply(scores, function(s) mean(p[[s]]), 0)),
               check.names = FALSE)
  }))
  names(out)[-(1:2)] <- names(scores)
  out
}

tuning <- scored_models(tuning_seeds)
held_out <- scored_models(held_out_seeds)
tuning_pairs <- ranked_pairs(tuning, scores)
held_out_pairs <- ranked_pairs(held_out, scores)

# ---- 2. Cost ----------------------------------------------------------------

median_of <- function(f, times = 3) {
  stats::median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], 0))
}

cost_streams <- list(
  "README stream (2-D, drift, 5% noise)" = as.matrix(simulate_stream(
    20000, k = 4, d = 2, drift = 0.001, noise = 0.05, seed = 1)[, 1:2]),
  "blobs 6-D" = make_set("blobs", 6, 20000, 11)$x,
  "moons 6-D" = make_set("moons", 6, 20000, 12)$x
)

window <- 1000
evaluated_model <- function(x, radius) {
  m <- kelpvane(radius = radius)
  update(m, x)
  m
}
costs <- do.call(rbind, lapply(names(cost_streams), function(name) {
  x <- cost_streams[[name]]
  radius <- { m <- kelpvane(); update(m, x[1:1000, ]); m$radius }
  evaluated <- median_of(function() {
    evaluate_stream(kelpvane(radius = radius), x, window = window)
  })
  by_hand <- median_of(function() {
    m <- kelpvane(radius = radius)
    for (start in seq(1, nrow(x), by = window)) {
      part <- x[start:min(nrow(x), start + window - 1), , drop = FALSE]
      if (start > 1) predict(m, part)
      update(m, part)
    }
  })
  # The same by hand with a validity reading per window: what the score
  # itself adds.
  scored_by_hand <- median_of(function() {
    m <- kelpvane(radius = radius)
    for (start in seq(1, nrow(x), by = window)) {
      part <- x[start:min(nrow(x), start + window - 1), , drop = FALSE]
      if (start > 1) predict(m, part)
      update(m, part)
      kelpvane:::validity_of(m)
    }
  })
  once <- median_of(function() {
    m <- kelpvane(radius = radius)
    update(m, x)
    predict(m, x)
  })
  data.frame(stream = name, strong = glance(evaluated_model(x, radius))$strong,
             evaluate_s = evaluated, by_hand_s = by_hand,
             ratio = evaluated / by_hand, by_hand_scored_s = scored_by_hand,
             once_s = once, ratio_once = evaluated / once)
}))

# One reading of the validity against the strong micro-clusters: blobs with
# ever smaller radii.
reading_cost <- do.call(rbind, lapply(c(2, 6), function(d) {
  x <- make_set("blobs", d, 60000, 21)$x
  base <- { m <- kelpvane(); update(m, x[1:1000, ]); m$radius }
  do.call(rbind, lapply(c(1, 0.5, 0.25, 0.125), function(f) {
    m <- kelpvane(radius = base * f, lambda = 0)
    update(m, x)
    g <- glance(m)
    holder <- kelpvane:::holder_of(m)
    reps <- 5
    seconds <- median_of(function() {
      for (i in seq_len(reps)) kelpvane:::validity_of(m, holder)
    }) / reps
    data.frame(dimension = d, radius = sprintf("x %g", f), strong = g$strong,
               validity_ms = 1000 * seconds,
               us_per_strong = 1e6 * seconds / g$strong)
  }))
}))

# ---- Report -----------------------------------------------------------------

table_text <- function(x, digits = 3) {
  paste(utils::capture.output(print(x, row.names = FALSE, digits = digits)),
        collapse = "\n")
}

all_pairs <- share_table(held_out_pairs)
lines <- c(
  "# bench/validity.R, one run",
  "",
  head_lines,
  "",
  "Ratios from one run on a shared machine.",
  "",
  sprintf(paste("Held-out seeds: the package's validity ranks %.0f%% of %d pairs whose ARIs",
                "differ by 0.3 or more right (goal 90%%); the density silhouette %.0f%%.",
                "Tuning seeds: %.0f%% and %.0f%% of %d."),
          100 * all_pairs$validity, all_pairs$count,
          100 * all_pairs[["density silhouette"]],
          100 * mean(tuning_pairs$validity),
          100 * mean(tuning_pairs$silhouette), nrow(tuning_pairs)),
  sprintf(paste("evaluate_stream() without labels costs %.2f to %.2f times the same test",
                "then train by hand (goal at most 2), %.2f to %.2f times one update() and",
                "one predict() of the same points."),
          min(costs$ratio), max(costs$ratio), min(costs$ratio_once),
          max(costs$ratio_once)),
  paste("Beyond the test then train by hand, one validity reading per window (by_hand_scored_s)",
        "and the other measures of each window cost evaluate_stream() its extra time."),
  "",
  "```",
  "Share of pairs ranked right, held-out seeds (1 to 5), by set:",
  table_text(share_table(held_out_pairs, "set")),
  "",
  "All held-out pairs:",
  table_text(all_pairs),
  "",
  "Tuning seeds (101 to 103), where the score and its constants were chosen:",
  table_text(share_table(tuning_pairs)),
  "",
  "The models, held-out seeds (ARI of predict() on all rows):",
  table_text(held_out[, c("seed", "set", "setting", "strong", "macro_clusters",
                          "ari", "validity", "silhouette")]),
  "",
  "evaluate_stream() without labels, windows of 1,000, 20,000 points (seconds, medians of 3):",
  table_text(costs),
  "",
  "One validity reading against the strong micro-clusters (blobs, 60,000 points, no fading):",
  table_text(reading_cost),
  "```"
)
writeLines(lines, output)
cat(lines, sep = "\n")
