# The warm-up of a model without a radius (or with scale = TRUE), as ratios
# from one run:
#
# 1. readings while the model buffers (a provisional model, made natively at
#    the first reading after the buffer changed) against the same readings
#    of a model given the radius the buffer gives, both after the same 900
#    points: readings repeated with no update between them, and one-row
#    update() calls each followed by a reading;
# 2. the native radius rule against the same rule in R (stats::dist() and
#    quantile()) on 1,000 rows, and whether they agree bit for bit;
# 3. the peak memory of kelpvane() fed 1,000,000 identical points, in a
#    child process, beside the input itself;
# 4. kelpvane(scale = TRUE) on columns rescaled by 1e4 and 1e-3 against
#    kelpvane() on the columns standardized beforehand (by all rows, and by
#    the first 1,000 only), and kelpvane() on the rescaled columns, by the
#    adjusted Rand index of predict() on all rows.
#
# Writes bench/warmup.md. Run from the package root:
#   Rscript bench/warmup.R [output.md]
suppressPackageStartupMessages(library(kelpvane))
source("bench/report.R")

median_seconds <- function(f, times) {
  stats::median(vapply(seq_len(times), function(i) system.time(f())[["elapsed"]], 0))
}

# Seconds for `reps` rounds of `reading(m)`, each after `between(m, i)`.
timed_rounds <- function(m, reading, between, reps) {
  system.time(for (i in seq_len(reps)) {
    between(m, i)
    reading(m)
  })[["elapsed"]]
}

readings <- function() {
  s <- simulate_stream(n = 3000, k = 4, noise = 0.05, seed = 1)
  x <- as.matrix(s[, 1:2])
  buffered <- 900
  warming <- kelpvane()
  update(warming, x[1:buffered, ])
  given <- kelpvane(radius = warming$radius)
  update(given, x[1:buffered, ])
  query <- x[2001:2010, ]
  reads <- list(
    "predict(10 rows)" = function(m) predict(m, query),
    "micro_clusters()" = function(m) micro_clusters(m),
    "macro_clusters()" = function(m) macro_clusters(m),
    "summary()" = function(m) summary(m)
  )
  rows <- list()
  for (name in names(reads)) {
    read <- reads[[name]]
    reps <- 40
    # Repeated readings: the provisional model is kept between them.
    repeated <- c(
      timed_rounds(warming, read, function(m, i) NULL, 10 * reps),
      timed_rounds(given, read, function(m, i) NULL, 10 * reps)
    ) / 10
    # One new row, then a reading: the provisional model is made anew.
    w <- copy_model(warming)
    g <- copy_model(given)
    alternating <- c(
      timed_rounds(w, read, function(m, i) update(m, x[2100 + i, , drop = FALSE]), reps),
      timed_rounds(g, read, function(m, i) update(m, x[2100 + i, , drop = FALSE]), reps)
    )
    rows[[name]] <- data.frame(
      reading = name,
      repeated_ms = 1000 * repeated[1] / reps,
      repeated_given_ms = 1000 * repeated[2] / reps,
      repeated_ratio = repeated[1] / repeated[2],
      after_update_ms = 1000 * alternating[1] / reps,
      after_update_given_ms = 1000 * alternating[2] / reps,
      after_update_ratio = alternating[1] / alternating[2]
    )
  }
  do.call(rbind, rows)
}

radius_rule <- function() {
  set.seed(2)
  x <- matrix(stats::rnorm(2000), ncol = 2)
  r_rule <- function(x) {
    d <- as.vector(stats::dist(x))
    stats::quantile(d[d > 0], 0.02, names = FALSE, type = 1)
  }
  native <- median_seconds(function() suggest_radius(x), 10)
  plain <- median_seconds(function() r_rule(x), 10)
  # Beyond 4M pairs the native rule keeps only the smallest distances.
  large <- matrix(round(stats::rnorm(3200 * 3), 1), ncol = 3)
  data.frame(native_ms = 1000 * native, r_ms = 1000 * plain,
             ratio = native / plain,
             identical = identical(suggest_radius(x), r_rule(x)),
             identical_3200_rows = identical(suggest_radius(large, sample = 3200),
                                             r_rule(large)))
}

# Peak resident memory of a child R process that feeds 1,000,000 identical
# points, and of one that only makes them.
identical_points_memory <- function() {
  script <- function(feed) sprintf('
    suppressPackageStartupMessages(library(kelpvane))
    x <- matrix(c(1.5, -2), 1e6, 2, byrow = TRUE)
    seconds <- system.time(if (%s) {
      m <- kelpvane()
      w <- NULL
      withCallingHandlers(update(m, x),
                          kelpvane_constant_warmup = function(c) {
                            w <<- conditionMessage(c); invokeRestart("muffleWarning")
                          })
      stopifnot(nrow(micro_clusters(m)) == 1, m$radius == 1, !is.null(w))
    })[["elapsed"]]
    status <- readLines("/proc/self/status")
    peak <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
    cat(peak / 1024, seconds, "\\n")', feed)
  run <- function(feed) {
    out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(script(feed))),
                   stdout = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
    as.numeric(strsplit(trimws(out[length(out)]), " ")[[1]])
  }
  fed <- run("TRUE")
  made <- run("FALSE")
  data.frame(peak_mb_fed = fed[1], peak_mb_input_only = made[1],
             model_mb = fed[1] - made[1], seconds = fed[2])
}

rescaled <- function(x) {
  factors <- rep(c(1e4, 1e-3), length.out = ncol(x))
  sweep(x, 2, factors, "*")
}

scale_quality <- function() {
  sets <- list()
  if (requireNamespace("palmerpenguins", quietly = TRUE)) {
    p <- palmerpenguins::penguins
    keep <- stats::complete.cases(p[, 3:6])
    set.seed(1)
    order <- sample(sum(keep))
    sets$penguins <- list(x = as.matrix(p[keep, 3:6])[order, ],
                          label = as.integer(p$species[keep])[order])
  }
  for (d in c(2, 5)) {
    s <- simulate_stream(n = 20000, k = 4, d = d, noise = 0.05, seed = d)
    sets[[sprintf("simulated, d = %d, in time order", d)]] <-
      list(x = as.matrix(s[, seq_len(d)]), label = s$label)
  }
  # The real sets of more than 1,000 rows of the quality benchmark, in its
  # random order.
  quality <- new.env()
  sys.source("bench/quality.R", envir = quality)
  real <- quality$tuning_sets()
  for (name in intersect(c("Satellite", "Shuttle", "Letter"), names(real))) {
    set <- real[[name]]
    set.seed(1)
    rows <- sample.int(nrow(set$x), min(nrow(set$x), quality$max_rows))
    x <- set$x[rows, , drop = FALSE]
    keep <- apply(x, 2, stats::sd) > 0
    sets[[name]] <- list(x = x[, keep, drop = FALSE], label = set$label[rows])
  }
  rows <- lapply(names(sets), function(name) {
    set <- sets[[name]]
    z <- scale(set$x)
    standardized <- kelpvane()
    update(standardized, z, progress = FALSE)
    raw <- rescaled(set$x)
    scaled <- kelpvane(scale = TRUE)
    update(scaled, raw, progress = FALSE)
    plain <- kelpvane()
    suppressWarnings(update(plain, raw, progress = FALSE))
    # Standardized by the mean and spread of the first 1,000 rows only, as
    # scale = TRUE does.
    warmup <- set$x[seq_len(min(1000, nrow(set$x))), , drop = FALSE]
    by_warmup <- scale(set$x, colMeans(warmup), apply(warmup, 2, stats::sd))
    early <- kelpvane()
    update(early, by_warmup, progress = FALSE)
    ari <- function(m, x) adjusted_rand_index(predict(m, x), set$label)
    data.frame(set = name, n = nrow(set$x), d = ncol(set$x),
               standardized = ari(standardized, z),
               scale_true = ari(scaled, raw),
               by_first_1000 = ari(early, by_warmup),
               rescaled_unscaled = ari(plain, raw))
  })
  out <- do.call(rbind, rows)
  out$difference <- out$scale_true - out$standardized
  out
}

rounded <- function(d) {
  numbers <- vapply(d, is.numeric, TRUE)
  d[numbers] <- lapply(d[numbers], function(v) signif(v, 3))
  markdown_lines(d)
}

args <- commandArgs(trailingOnly = TRUE)
output <- if (length(args) > 0) args[1] else "bench/warmup.md"
write_report(output, "The warm-up of a model without a radius",
             command_line("bench/warmup.R"), c(
  "Ratios from one run; absolute times move with the machine's load.",
  "",
  "## Readings while warming up (900 points buffered) against the radius given",
  "",
  paste("Readings repeated with no update between them, and readings each after",
        "a one-row update(), which makes the provisional model anew; times in ms."),
  "",
  rounded(readings()),
  "",
  "## The radius rule on 1,000 rows, native against R",
  "",
  rounded(radius_rule()),
  "",
  "## 1,000,000 identical points",
  "",
  "Peak resident memory of a child process (MB), fed or only making the input.",
  "",
  rounded(identical_points_memory()),
  "",
  "## scale = TRUE on columns rescaled by 1e4 and 1e-3 (ARI)",
  "",
  paste("standardized: kelpvane() on the columns standardized by all rows;",
        "scale_true: kelpvane(scale = TRUE) on the rescaled columns;",
        "by_first_1000: kelpvane() on the columns standardized by the first",
        "1,000 rows, as scale = TRUE does; rescaled_unscaled: kelpvane() on the",
        "rescaled columns; difference: scale_true - standardized."),
  "",
  rounded(scale_quality())
))
