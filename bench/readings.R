# What readings of a model cost, each against its floor or peer measured in
# the same run (only ratios carry over between runs on a shared machine):
#
# 1. one-row predict() at ~800, ~5,000 and ~50,000 micro-clusters (2-D),
#    against itself at ~800 and against a one-row update() of the same model;
# 2. predict() of 20,000 rows at ~50,000 micro-clusters against
#    dbscan::kNN(centers, k = 1, query = rows);
# 3. macro_clusters() on a freshly reloaded model of ~50,000 micro-clusters
#    against serialize() of it, in 2-D and 50-D, and a second reading;
# 4. readings while the radius is being chosen against the same readings of
#    a model given that radius;
# 5. the peak memory of one reading of the 50-D model (reloaded, so that it
#    groups) against the size of the saved model;
# 6. evaluate_stream() of a 100,000-point stream in windows of 1,000 against
#    update() of the same points plus predict() of them in one call.
#
# The 50-D points lie near a 3-D subspace (20 clusters in it, embedded by a
# random rotation, plus noise in all 50 coordinates), as high-dimensional
# streams mostly do; points with no such structure make every exact search
# scan most of the model.
#
# Run from the package root: Rscript bench/readings.R [output.md] (about two
# minutes); it writes bench/readings.md.
library(kelpvane)
source("bench/report.R")

# Median elapsed seconds of `reps` runs of `f`.
seconds <- function(f, reps = 5) {
  stats::median(vapply(seq_len(reps), function(i) {
    gc(FALSE)
    system.time(f())[["elapsed"]]
  }, 0))
}

# Seconds per call of `f(i)` over `calls` calls in one loop.
per_call <- function(f, calls) {
  seconds(function() for (i in seq_len(calls)) f(i), reps = 3) / calls
}

uniform_model <- function(n, radius) {
  set.seed(1)
  m <- kelpvane(radius = radius, lambda = 0)
  update(m, matrix(stats::runif(2 * n), ncol = 2), progress = FALSE)
  m
}

embedded_points <- function(n, d = 50, seed = 1) {
  set.seed(seed)
  basis <- qr.Q(qr(matrix(stats::rnorm(d * 3), d)))
  middles <- matrix(stats::rnorm(20 * 3, sd = 3), 20)
  latent <- middles[sample.int(20, n, replace = TRUE), ] +
    matrix(stats::rnorm(n * 3, sd = 0.5), ncol = 3)
  latent %*% t(basis) + matrix(stats::rnorm(n * d, sd = 0.01), ncol = d)
}

rows <- list()
add <- function(measure, value, floor, ratio, goal) {
  rows[[length(rows) + 1]] <<- data.frame(
    measure = measure, value = value, floor = floor,
    ratio = if (ratio < 0.01) sprintf("%.4f", ratio) else sprintf("%.2f", ratio), goal = goal,
    met = if (is.na(goal)) "" else if (ratio <= as.numeric(sub("^<= ", "", goal))) "yes" else "no"
  )
}
us <- function(s) sprintf("%.1f us", 1e6 * s)
ms <- function(s) sprintf("%.1f ms", 1e3 * s)
mb <- function(b) sprintf("%.1f MB", b / 1e6)

# ---- 1. One-row predict() by model size -------------------------------------
sizes <- list(c(3000, 0.02), c(30000, 0.008), c(4e5, 0.0035))
query <- matrix(stats::runif(2 * 2000), ncol = 2)
one_row <- list()
for (size in sizes) {
  m <- uniform_model(size[1], size[2])
  micro <- m$micro_clusters
  predict(m, query[1, , drop = FALSE])
  predict_s <- per_call(function(i) predict(m, query[i, , drop = FALSE]), 2000)
  update_s <- per_call(function(i) update(m, query[i, , drop = FALSE]), 2000)
  one_row[[length(one_row) + 1]] <- c(micro = micro, predict = predict_s, update = update_s)
}
smallest <- one_row[[1]]
for (r in one_row) {
  add(sprintf("one-row predict(), %s micro-clusters, vs one-row update()",
              format(r[["micro"]], big.mark = ",")),
      us(r[["predict"]]), us(r[["update"]]), r[["predict"]] / r[["update"]], "<= 3")
}
largest <- one_row[[length(one_row)]]
add(sprintf("one-row predict() at %s vs at %s micro-clusters",
            format(largest[["micro"]], big.mark = ","), format(smallest[["micro"]], big.mark = ",")),
    us(largest[["predict"]]), us(smallest[["predict"]]),
    largest[["predict"]] / smallest[["predict"]], "<= 2")

# ---- 2. Batch predict() against dbscan::kNN() --------------------------------
big2 <- uniform_model(4e5, 0.0035)
centers <- as.matrix(micro_clusters(big2)[c("x1", "x2")])
batch <- matrix(stats::runif(2 * 20000), ncol = 2)
predict(big2, batch[1:2, ])
batch_s <- seconds(function() predict(big2, batch))
knn_s <- seconds(function() dbscan::kNN(centers, k = 1, query = batch))
nearest_s <- seconds(function() predict(big2, batch, assign = "nearest"))
add(sprintf("predict() of 20,000 rows, %s micro-clusters, vs dbscan::kNN(k = 1)",
            format(nrow(centers), big.mark = ",")),
    ms(batch_s), ms(knn_s), batch_s / knn_s, "<= 3")
add("predict(assign = \"nearest\") of the same rows vs dbscan::kNN(k = 1)",
    ms(nearest_s), ms(knn_s), nearest_s / knn_s, "<= 3")

# ---- 3. macro_clusters() of a reloaded model against serialize() -------------
big50 <- kelpvane(radius = 0.12, lambda = 0)
update(big50, embedded_points(1.5e5), progress = FALSE)
for (model in list(`2-D` = big2, `50-D` = big50)) {
  d <- length(model$coordinates)
  bytes <- serialize(model, NULL)
  serialize_s <- seconds(function() serialize(model, NULL), reps = 3)
  first_s <- stats::median(vapply(1:3, function(i) {
    back <- unserialize(bytes)
    system.time(macro_clusters(back))[["elapsed"]]
  }, 0))
  back <- unserialize(bytes)
  macro_clusters(back)
  second_s <- per_call(function(i) macro_clusters(back), 200)
  label <- sprintf("%d-D, %s micro-clusters", d, format(model$micro_clusters, big.mark = ","))
  add(sprintf("macro_clusters() of a reloaded model, %s, vs serialize()", label),
      ms(first_s), ms(serialize_s), first_s / serialize_s, "<= 20")
  add(sprintf("second macro_clusters() without an update, %s, vs serialize()", label),
      us(second_s), ms(serialize_s), second_s / serialize_s, "<= 2")
}

# ---- 4. Readings during the radius warm-up -----------------------------------
stream <- as.matrix(simulate_stream(n = 900, k = 3, noise = 0.05, seed = 4)[, 1:2])
warming <- kelpvane()
update(warming, stream, progress = FALSE)
given <- kelpvane(radius = suggest_radius(stream))
update(given, stream, progress = FALSE)
readings <- function(m) {
  function() {
    predict(m, stream[1:100, ])
    macro_clusters(m)
    summary(m)
  }
}
warming_s <- per_call(function(i) readings(warming)(), 20)
given_s <- per_call(function(i) readings(given)(), 20)
add("predict() + macro_clusters() + summary() while choosing the radius, vs radius given",
    ms(warming_s), ms(given_s), warming_s / given_s, "<= 3")

# ---- 5. Peak memory of one reading -------------------------------------------
# Each in a new R process that reads the saved model, so that no memory
# freed earlier is reused unseen; large blocks are mapped anew
# (MALLOC_MMAP_THRESHOLD_), so that the resident peak counts them.
saved_file <- tempfile(fileext = ".rds")
saveRDS(big50, saved_file)
saved <- length(serialize(big50, NULL))
query_file <- tempfile(fileext = ".rds")
saveRDS(embedded_points(20000, seed = 2), query_file)
peak_of <- function(reading) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(kelpvane)",
    sprintf("m <- readRDS('%s'); rows <- readRDS('%s')", saved_file, query_file),
    "status <- function(field) { line <- grep(paste0('^', field, ':'), readLines('/proc/self/status'), value = TRUE); as.numeric(sub('^[^0-9]*([0-9]+).*', '\\\\1', line)) * 1024 }",
    "invisible(gc(FALSE)); writeLines('5', '/proc/self/clear_refs'); start <- status('VmRSS')",
    sprintf("invisible(%s)", reading),
    "cat(status('VmHWM') - start)"
  ), script)
  out <- system2("Rscript", script, stdout = TRUE,
                 env = "MALLOC_MMAP_THRESHOLD_=65536")
  as.numeric(out[length(out)])
}
for (reading in c("macro_clusters(m)", "predict(m, rows)", "summary(m)")) {
  peak <- peak_of(reading)
  add(sprintf("peak memory of a first %s, 50-D reloaded, vs saved size", reading),
      mb(peak), mb(saved), peak / saved, "<= 4")
}

# ---- 6. evaluate_stream() against update() + predict() -----------------------
s <- simulate_stream(n = 1e5, k = 5, noise = 0.05, seed = 3)
x <- as.matrix(s[, 1:2])
evaluate_s <- seconds(function() {
  evaluate_stream(kelpvane(radius = 0.02), x, labels = s$label, window = 1000)
}, reps = 3)
plain_s <- seconds(function() {
  m <- kelpvane(radius = 0.02)
  update(m, x, progress = FALSE)
  predict(m, x)
}, reps = 3)
add("evaluate_stream() of 100,000 points in windows of 1,000 vs update() + predict()",
    ms(evaluate_s), ms(plain_s), evaluate_s / plain_s, "<= 2")

table <- do.call(rbind, rows)
args <- commandArgs(trailingOnly = TRUE)
output <- if (length(args) > 0) args[1] else "bench/readings.md"
write_report(output, "What readings cost", command_line("bench/readings.R"), c(
  "Ratios are of the value to its floor in the same run.",
  "",
  markdown_lines(table)
))
