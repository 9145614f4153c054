# The grouping on the model's clock and the history it records, measured in
# one run (only ratios carry over between runs on a shared machine):
#
# 1. events on streams with a split, a merge, a birth and a death at known
#    times, four seeds: how many checkpoints after its time each is found,
#    and the rows that match no event of the stream;
# 2. update() with history against without it, on the README's 2-D stream
#    and a 10-D one; and against a model whose checkpoints never come (the
#    cost of the grouping on the clock itself);
# 3. the saved model after 2,000,000 drifting points against after 200,000;
# 4. test-then-train one row at a time (predict(m, row) then update(m, row))
#    at about 1,000 and 50,000 micro-clusters against the same calls not
#    interleaved, and scikit-learn's MiniBatchKMeans and Birch doing
#    predict then partial_fit per row, when a python3 with sklearn is found;
# 5. macro-cluster numbers of a model read after every chunk against one
#    never read, on the README stream and on a day/night stream.
#
# Run from the package root: Rscript bench/history.R (a few minutes); it
# writes bench/history.md.
library(kelpvane)
source("bench/protocol.R")

seconds <- function(f, reps = 5) {
  stats::median(vapply(seq_len(reps), function(i) {
    gc(FALSE)
    system.time(f())[["elapsed"]]
  }, numeric(1)))
}

# ---- 1. Events ---------------------------------------------------------------

source("tests/testthat/helper-streams.R")  # event_stream()

n_events <- 60000
truth <- data.frame(event = c("split", "merge", "appear", "disappear"),
                    begins = n_events * c(1 / 4, 5 / 12, 2 / 3, 5 / 6),
                    at = n_events * c(1 / 3, 1 / 2, 2 / 3, 5 / 6))
# A row matches an event of its kind from when the change begins to 5
# checkpoints after it is complete.
event_rows <- lapply(1:4, function(seed) {
  m <- kelpvane(radius = 0.03)
  update(m, event_stream(n_events, seed))
  events <- cluster_events(m)
  startup <- events$time < 1000
  later <- events[!startup, ]
  matched <- rep(FALSE, nrow(later))
  delays <- vapply(seq_len(nrow(truth)), function(k) {
    hit <- later$event == truth$event[k] & later$time >= truth$begins[k] &
      later$time <= truth$at[k] + 5000
    matched <<- matched | hit
    if (any(hit)) (min(later$time[hit]) - truth$at[k]) / 1000 else NA_real_
  }, numeric(1))
  data.frame(seed = seed, split = delays[1], merge = delays[2], birth = delays[3],
             death = delays[4], rows = nrow(later), spurious = sum(!matched),
             startup = sum(startup))
})
event_table <- do.call(rbind, event_rows)

# ---- 2. update() with and without history ------------------------------------

readme <- as.matrix(simulate_stream(n = 20000, k = 4, d = 2, drift = 0.001, noise = 0.05,
                                    seed = 1)[, 1:2])
ten_d <- as.matrix(simulate_stream(n = 20000, k = 5, d = 10, drift = 0.001, noise = 0.05,
                                   seed = 2)[, 1:10])
feed <- function(x, ...) function() {
  m <- kelpvane(...)
  update(m, x, progress = FALSE)
}
cost_rows <- lapply(list(list("README, 2-D", readme, list(radius = NULL)),
                         list("10-D", ten_d, list(radius = 0.25))), function(case) {
  x <- case[[2]]
  with_history <- seconds(do.call(feed, c(list(x), case[[3]])), 7)
  without <- seconds(do.call(feed, c(list(x), case[[3]], history = FALSE)), 7)
  never <- seconds(do.call(feed, c(list(x), case[[3]], history = FALSE, checkpoint = 2^51)), 7)
  m <- do.call(kelpvane, case[[3]])
  update(m, x, progress = FALSE)
  data.frame(stream = case[[1]], points = nrow(x), micro_clusters = m$micro_clusters,
             us_per_point = 1e6 * with_history / nrow(x),
             history_over_none = with_history / without,
             clock_over_no_checkpoints = without / never)
})
cost_table <- do.call(rbind, cost_rows)

# ---- 3. Saved size -----------------------------------------------------------

drifting <- function(n, seed) {
  as.matrix(simulate_stream(n = n, k = 5, d = 2, drift = 0.002, noise = 0.05, seed = seed)[, 1:2])
}
size_model <- kelpvane(radius = 0.02)
size_rows <- list()
for (block in 1:20) {
  update(size_model, drifting(100000, block), progress = FALSE)
  if (block %in% c(2, 20)) {
    size_rows[[length(size_rows) + 1]] <- data.frame(
      points = formatC(block * 100000, format = "d", big.mark = ","),
      saved_bytes = length(serialize(size_model, NULL)),
      micro_clusters = size_model$micro_clusters,
      history_rows = nrow(cluster_history(size_model)),
      event_rows = nrow(cluster_events(size_model)))
  }
}
size_table <- do.call(rbind, size_rows)
sizes <- size_table$saved_bytes

# ---- 4. Test-then-train one row at a time -----------------------------------

python <- Sys.which("python3")
has_sklearn <- function(py) {
  nzchar(py) && identical(suppressWarnings(system2(py, c("-c", shQuote("import sklearn")),
                                                   stdout = FALSE, stderr = FALSE)), 0L)
}
python <- Filter(has_sklearn, unique(c(python, "/usr/bin/python3")))[1]
ttt_rows <- lapply(list(list("about 1,000", 0.022, 20000),
                        list("about 50,000", 0.0033, 200000)), function(case) {
  set.seed(5)
  start <- matrix(stats::runif(2 * case[[3]]), ncol = 2, dimnames = list(NULL, c("x1", "x2")))
  rows <- matrix(stats::runif(2 * 2000), ncol = 2, dimnames = list(NULL, c("x1", "x2")))
  m <- kelpvane(radius = case[[2]], lambda = 0)
  update(m, start, progress = FALSE)
  interleaved <- copy_model(m)
  apart <- copy_model(m)
  t_interleaved <- system.time(for (i in seq_len(nrow(rows))) {
    predict(interleaved, rows[i, , drop = FALSE])
    update(interleaved, rows[i, , drop = FALSE])
  })[["elapsed"]]
  t_apart <- system.time({
    for (i in seq_len(nrow(rows))) predict(apart, rows[i, , drop = FALSE])
    for (i in seq_len(nrow(rows))) update(apart, rows[i, , drop = FALSE])
  })[["elapsed"]]
  peers <- c(MiniBatchKMeans = NA_real_, Birch = NA_real_)
  if (!is.na(python)) {
    start_file <- tempfile(fileext = ".csv")
    rows_file <- tempfile(fileext = ".csv")
    utils::write.table(start, start_file, sep = ",", row.names = FALSE, col.names = FALSE)
    # One thread, as kelpvane runs, and the first 200 rows: a peer's row
    # costs about the same all along.
    utils::write.table(rows[1:200, ], rows_file, sep = ",", row.names = FALSE, col.names = FALSE)
    out <- system2(python, c("bench/history_sklearn.py", start_file, rows_file), stdout = TRUE,
                   env = c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1", "MKL_NUM_THREADS=1"))
    for (line in out) {
      parts <- strsplit(line, " ")[[1]]
      peers[[parts[1]]] <- as.numeric(parts[2])
    }
  }
  per_row <- t_interleaved / nrow(rows)
  data.frame(micro_clusters = m$micro_clusters, us_per_row = 1e6 * per_row,
             interleaved_over_apart = t_interleaved / t_apart,
             minibatch_over_kelpvane = peers[["MiniBatchKMeans"]] / per_row,
             birch_over_kelpvane = peers[["Birch"]] / per_row)
})
ttt_table <- do.call(rbind, ttt_rows)

# ---- 5. Numbers read and never read --------------------------------------------

# Day and night on stream times in seconds, a half-life of one hour: two
# clusters by day, another by night, for 6 days, a point every 10 seconds.
day_night <- function() {
  set.seed(9)
  times <- seq(0, 6 * 86400, by = 10)
  day <- (times %% 86400) < 43200
  which <- ifelse(day, sample(1:2, length(times), TRUE), 3L)
  centres <- rbind(c(0.2, 0.2), c(0.8, 0.2), c(0.5, 0.8))
  x <- centres[which, ] + matrix(stats::rnorm(2 * length(times), sd = 0.03), ncol = 2)
  colnames(x) <- c("x1", "x2")
  list(x = x, times = times)
}
numbers_case <- function(name, x, times, settings) {
  chunks <- split(seq_len(nrow(x)), ceiling(seq_len(nrow(x)) / 997))
  read <- do.call(kelpvane, settings)
  unread <- do.call(kelpvane, settings)
  used <- integer()
  for (rows in chunks) {
    args <- if (is.null(times)) list() else list(time = times[rows])
    do.call(update, c(list(read, x[rows, , drop = FALSE], progress = FALSE), args))
    do.call(update, c(list(unread, x[rows, , drop = FALSE], progress = FALSE), args))
    used <- union(used, macro_clusters(read)$macro)
    predict(read, x[rows, , drop = FALSE])
    utils::capture.output(print(read))
  }
  same <- identical(serialize(read, NULL), serialize(unread, NULL)) &&
    identical(predict(read, x), predict(unread, x))
  data.frame(stream = name, chunks = length(chunks), identical = same,
             numbers_used = length(used),
             macro_clusters_now = length(unique(macro_clusters(read)$macro)))
}
dn <- day_night()
numbers_table <- rbind(
  numbers_case("README, 2-D", readme, NULL, list()),
  numbers_case("day/night, stream times (s), half-life 1 h", dn$x, dn$times,
               list(radius = 0.05, lambda = 1 / 3600, gap = 1800, checkpoint = 1800))
)

# ---- Report --------------------------------------------------------------------

lines <- c(
  "# The grouping on the model's clock, and its history",
  "",
  machine_lines(command_line("bench/history.R", character())),
  "",
  "## Events on streams with known events",
  "",
  paste("60,000 points in 2-D (`kelpvane(radius = 0.03)`, checkpoints every 1,000):",
        "A splits from 15,000 to 20,000, B and C meet from 25,000 to 30,000, D is born at",
        "40,000 and E dies at 50,000. Each event: how many checkpoints after its end it is",
        "first reported (negative: while it happens). `spurious`: rows after the first",
        "checkpoint at 1,000 that match no event of the stream (a row matches one of its",
        "kind from the change's start to 5 checkpoints after its end). `startup`: rows",
        "before 1,000, the appearances of the first clusters while the young model checkpoints",
        "as its clock doubles."),
  "",
  markdown_lines(transform(event_table, split = fmt(split, 0), merge = fmt(merge, 0),
                           birth = fmt(birth, 0), death = fmt(death, 0))),
  "",
  "## update() with and without history",
  "",
  paste("Median of 7 runs of `update()` of 20,000 points into a new model.",
        "`history_over_none`: with history (the default) over `history = FALSE`.",
        "`clock_over_no_checkpoints`: `history = FALSE` over a model whose checkpoints",
        "never come (`checkpoint = 2^51`, so it groups only as its clock and micro-clusters",
        "double): the cost of grouping every 1,000 points."),
  "",
  markdown_lines(transform(cost_table, us_per_point = fmt(us_per_point),
                           history_over_none = fmt(history_over_none),
                           clock_over_no_checkpoints = fmt(clock_over_no_checkpoints))),
  "",
  "## Saved size",
  "",
  paste("A 2-D stream of 5 drifting clusters with 5% noise (`kelpvane(radius = 0.02)`),",
        "saved with `serialize()` after 200,000 and after 2,000,000 points."),
  "",
  markdown_lines(size_table),
  "",
  sprintf("Ratio: %.2f.", sizes[2] / sizes[1]),
  "",
  "## Test-then-train one row at a time",
  "",
  paste("2,000 uniform rows into a model of uniform points (`lambda = 0`),",
        "`predict(m, row)` then `update(m, row)` per row, against the same 2,000",
        "predicts and then the 2,000 updates. Peers (one thread): per-row `predict` then",
        "`partial_fit` of the first 200 rows after fitting on the same start, seconds",
        "per row over kelpvane's",
        if (is.na(python)) "(no python3 with sklearn was found: not run)." else
          sprintf("(%s, scikit-learn).", python)),
  "",
  markdown_lines(transform(ttt_table, us_per_row = fmt(us_per_row),
                           interleaved_over_apart = fmt(interleaved_over_apart),
                           minibatch_over_kelpvane = fmt(minibatch_over_kelpvane),
                           birch_over_kelpvane = fmt(birch_over_kelpvane))),
  "",
  "## Numbers read and never read",
  "",
  paste("Two models fed the same chunks of 997 rows; one is read after every chunk",
        "(`macro_clusters()`, `predict()`, `print()`), the other never.",
        "`identical`: the two saved models and their predictions of every point are",
        "identical. `numbers_used`: the macro-cluster numbers seen over all readings."),
  "",
  markdown_lines(numbers_table)
)
writeLines(lines, "bench/history.md")
