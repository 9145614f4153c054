# The engine's goals, measured for two builds in child R processes of one
# run: the package installed in the library given first (the build to
# compare with) and the one in R_LIBS (this build). Every figure is a ratio
# or a rate from this one run; absolute times move between runs.
#
# - update() against an R loop of RadiusSearch calls over the same rows and
#   centers, at d = 2 and 50 (the search_loop measurement of
#   bench/native-model.R);
# - predict() per row at d = 50 against d = 2, each on about 1,000 centers;
# - a 10-D stream (k = 10, drift, 5% noise), points per second and whether
#   both builds end with the same model (a checksum of its snapshot; with
#   fading, the relation floor follows each build's rules for min_weight and
#   alpha, which changed after 0.2.0, so only the case without fading can
#   match across them);
# - a one-row update() against a point inside a batch, at 500, 5,000 and
#   50,000 micro-clusters (the one_row measurement of bench/native-model.R);
# - 2-D steady state, points per second (the steady measurement there);
# - update() per point against dbscan::kNN(k = 1) per point (a kd-tree built
#   over the model's final centers, queried with the same points) and
#   against predict(assign = "radius") per point on the same model (the
#   package's own search, with its labelling), at d = 2, 10 and 50;
# - scikit-learn's MiniBatchKMeans (k = 100) against update() on the 10-D
#   stream with fading, one pass each, on the BLAS numpy finds (Debian's
#   reference BLAS here) and on Debian's OpenBLAS where it is found;
# - one-row predict() against one-row update() on the same 2-D model;
# - summary() of an unchanged model, unserialize() and copy_model() (each
#   up to the model's first use) against serialize() of the model, and
#   merge() of 8 shards against serialize() of the 8, in 2-D and 10-D;
# - the native memory of a model after update(), per micro-cluster, against
#   its serialized size per micro-cluster, in 2-D and 50-D: the bytes the C
#   heap has in use with the model less those once R has collected it
#   (glibc's count, through bench/heap.c, built at the start of the run).
# - the grouping a checkpoint makes, against serialize(), at about 50,000
#   micro-clusters in 2-D and 50-D, and whether both builds group alike.
#
# The builds run alternately, three rounds each; every figure is the median
# over the rounds, with the smallest and largest in brackets. The table,
# headed by the machine and the date, is written whole to bench/engine.md.
#
# Run from the package root:
#   R_LIBS=<this build> Rscript bench/engine.R <library of the other build>
args <- commandArgs(trailingOnly = TRUE)

elapsed <- function(expr) system.time(expr)[["elapsed"]]

# Seconds per call of `f`, from as many calls as fill about half a second.
per_call <- function(f) {
  f()
  calls <- 1
  repeat {
    seconds <- elapsed(for (i in seq_len(calls)) f())
    if (seconds > 0.5) return(seconds / calls)
    calls <- calls * 2
  }
}

measurements <- list(
  predict = function() {
    set.seed(7)
    out <- list()
    for (d in c(2, 50)) {
      s <- as.matrix(kelpvane::simulate_stream(n = 42000, k = 10, d = d,
                                               noise = 0.05, seed = 7)[, 1:d])
      radius <- if (d == 2) 0.012 else 0.32
      m <- kelpvane::kelpvane(radius = radius, lambda = 0)
      update(m, s[1:2e4, ], progress = FALSE)
      q <- s[20001:42000, ]
      predict(m, q[1:10, ])
      seconds <- elapsed(predict(m, q))
      out[[paste0("d", d)]] <- list(
        per_row = seconds / nrow(q),
        centers = length(kelpvane:::micro_state(m)$weight))
    }
    out
  },
  stream10 = function() {
    s <- as.matrix(kelpvane::simulate_stream(n = 1e5, k = 10, d = 10,
                                             drift = 0.001, noise = 0.05,
                                             seed = 1)[, 1:10])
    out <- list()
    for (case in list(list(name = "radius 0.12, no fading", radius = 0.12, lambda = 0),
                      list(name = "radius 0.1, lambda 0.001", radius = 0.1, lambda = 0.001))) {
      m <- kelpvane::kelpvane(radius = case$radius, lambda = case$lambda,
                              gap = 1000)
      seconds <- elapsed(update(m, s, progress = FALSE))
      state <- kelpvane:::micro_state(m)
      file <- tempfile()
      saveRDS(state[c("id", "centers", "weight", "relations")], file,
              compress = FALSE)
      out[[case$name]] <- list(points_per_second = nrow(s) / seconds,
                               centers = length(state$weight),
                               relations = nrow(state$relations),
                               checksum = unname(tools::md5sum(file)))
    }
    out
  }
)

measurements$search <- function() {
  out <- list()
  for (d in c(2, 10, 50)) {
    n <- c(8e5, 4e5, 2e5)[match(d, c(2, 10, 50))]
    s <- as.matrix(kelpvane::simulate_stream(n = n, k = 10, d = d,
                                             noise = 0.05, seed = 11)[, 1:d])
    radius <- c(0.012, 0.12, 0.32)[match(d, c(2, 10, 50))]
    m <- kelpvane::kelpvane(radius = radius, lambda = 0)
    update(m, s[seq_len(n / 2), ], progress = FALSE)
    timed <- s[-seq_len(n / 2), ]
    update_seconds <- elapsed(update(m, timed, progress = FALSE))
    centers <- as.matrix(kelpvane::micro_clusters(m)[colnames(s)])
    knn_seconds <- elapsed(dbscan::kNN(centers, k = 1, query = timed))
    predict(m, timed[1:10, ], assign = "radius")
    search_seconds <- elapsed(predict(m, timed, assign = "radius"))
    out[[paste0("d", d)]] <- list(update = update_seconds, knn = knn_seconds,
                                  search = search_seconds,
                                  centers = nrow(centers))
  }
  out
}

# scikit-learn's MiniBatchKMeans (k = 100) in one pass of partial_fit() on
# batches of 1,000 rows, one thread, on Debian's Python: with the BLAS numpy
# finds, and with Debian's OpenBLAS (libopenblas0-pthread) where its
# directory is there, or the one KELPVANE_OPENBLAS names.
measurements$minibatch <- function() {
  s <- as.matrix(kelpvane::simulate_stream(n = 1e5, k = 10, d = 10,
                                           drift = 0.001, noise = 0.05,
                                           seed = 1)[, 1:10])
  m <- kelpvane::kelpvane(radius = 0.1, lambda = 0.001, gap = 1000)
  out <- list(update = elapsed(update(m, s, progress = FALSE)))
  python <- "/usr/bin/python3"
  has_sklearn <- file.exists(python) &&
    identical(suppressWarnings(system2(python, c("-c", shQuote("import sklearn")),
                                       stdout = FALSE, stderr = FALSE)), 0L)
  if (!has_sklearn) return(out)
  file <- tempfile(fileext = ".csv")
  utils::write.table(s, file, sep = ",", row.names = FALSE, col.names = FALSE)
  threads <- c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1", "MKL_NUM_THREADS=1")
  openblas <- Sys.getenv("KELPVANE_OPENBLAS", "/usr/lib/x86_64-linux-gnu/openblas-pthread")
  runs <- list(found = threads)
  if (file.exists(file.path(openblas, "libblas.so.3"))) {
    runs$openblas <- c(threads, paste0("LD_LIBRARY_PATH=", openblas))
  }
  for (blas in names(runs)) {
    line <- system2(python, c("bench/engine_sklearn.py", file, "1000"),
                    stdout = TRUE, env = runs[[blas]])
    parts <- strsplit(line, " ")[[1]]
    out[[blas]] <- list(seconds = as.numeric(parts[1]), blas = parts[2])
  }
  out
}

measurements$one_row_predict <- function() {
  s <- as.matrix(kelpvane::simulate_stream(n = 6e4, k = 5, seed = 3)[, 1:2])
  m <- kelpvane::kelpvane(radius = 0.05)
  update(m, s[1:1e4, ], progress = FALSE)
  rows <- lapply(10001:60000, function(i) s[i, , drop = FALSE])
  predict(m, rows[[1]])
  predict_seconds <- elapsed(for (r in rows) predict(m, r))
  update_seconds <- elapsed(for (r in rows) update(m, r))
  list(predict = predict_seconds / length(rows),
       update = update_seconds / length(rows))
}

# 100,000 points of 20 clusters with 5% noise in `d` dimensions, and a
# model of them at `radius` without fading.
fitted_stream <- function(d, radius) {
  s <- as.matrix(kelpvane::simulate_stream(n = 1e5, k = 20, d = d,
                                           noise = 0.05, seed = 9)[, 1:d])
  m <- kelpvane::kelpvane(radius = radius, lambda = 0)
  update(m, s, progress = FALSE)
  list(stream = s, model = m)
}

measurements$saving <- function() {
  first_use <- function(m) kelpvane:::micro_count(kelpvane:::holder_of(m))
  out <- list()
  for (d in c(2, 10)) {
    radius <- if (d == 2) 0.004 else 0.12
    fitted <- fitted_stream(d, radius)
    s <- fitted$stream
    m <- fitted$model
    summary(m)
    bytes <- serialize(m, NULL)
    shards <- lapply(1:8, function(i) {
      shard <- kelpvane::kelpvane(radius = radius, lambda = 0)
      update(shard, s[seq(i, nrow(s), by = 8), ], progress = FALSE)
      shard
    })
    out[[paste0("d", d)]] <- list(
      centers = first_use(m), relations = summary(m)$relations,
      serialize = per_call(function() serialize(m, NULL)),
      summary = per_call(function() summary(m)),
      unserialize = per_call(function() first_use(unserialize(bytes))),
      copy_model = per_call(function() first_use(kelpvane::copy_model(m))),
      serialize_shards = per_call(function() for (x in shards) serialize(x, NULL)),
      merge = per_call(function() first_use(do.call(merge, shards))))
  }
  out
}

measurements$memory <- function(heap_library) {
  heap <- getNativeSymbolInfo("bench_heap_bytes", dyn.load(heap_library))
  heap_bytes <- function() {
    gc()
    .Call(heap)
  }
  out <- list()
  for (d in c(2, 50)) {
    m <- fitted_stream(d, if (d == 2) 0.004 else 0.32)$model
    centers <- kelpvane:::micro_count(kelpvane:::holder_of(m))
    serialized <- length(serialize(m, NULL))
    with_model <- heap_bytes()
    rm(m)
    out[[paste0("d", d)]] <- list(centers = centers,
                                  native = (with_model - heap_bytes()) / centers,
                                  serialized = serialized / centers)
  }
  out
}

# The grouping a checkpoint makes, read at once with macro_clusters(now =
# TRUE), against serialize() of the model, at about 50,000 micro-clusters:
# uniform 2-D points, and a 50-D stream whose radius makes most points a
# micro-cluster of their own. A checksum of the numbers tells whether both
# builds group alike.
measurements$grouping <- function() {
  out <- list()
  for (d in c(2, 50)) {
    if (d == 2) {
      set.seed(1)
      s <- matrix(stats::runif(2 * 4e5), ncol = 2)
      m <- kelpvane::kelpvane(radius = 0.0035, lambda = 0)
    } else {
      s <- as.matrix(kelpvane::simulate_stream(n = 7e4, k = 10, d = 50,
                                               noise = 0.05, seed = 11)[, 1:50])
      m <- kelpvane::kelpvane(radius = 0.2, lambda = 0)
    }
    suppressWarnings(update(m, s, progress = FALSE))
    serialize_seconds <- per_call(function() serialize(m, NULL))
    numbers <- NULL
    grouping_seconds <- elapsed(numbers <- kelpvane::macro_clusters(m, now = TRUE))
    file <- tempfile()
    saveRDS(numbers, file, compress = FALSE)
    out[[paste0("d", d)]] <- list(grouping = grouping_seconds,
                                  serialize = serialize_seconds,
                                  centers = nrow(numbers),
                                  checksum = unname(tools::md5sum(file)))
  }
  out
}

if (length(args) >= 1 && args[1] == "--child") {
  library(kelpvane)
  update(kelpvane(radius = 1), matrix(0, 2, 2), progress = FALSE)
  # --child, the measurement's name, its arguments, the file it writes.
  given <- args[-c(1, 2, length(args))]
  saveRDS(do.call(measurements[[args[2]]], as.list(given)), args[length(args)])
  quit(status = 0)
}

source("bench/protocol.R")
# bench/heap.c, built in a directory of its own.
heap_dir <- tempfile("kelpvane-heap-")
dir.create(heap_dir)
invisible(file.copy("bench/heap.c", heap_dir))
heap_library <- file.path(heap_dir, "heap.so")
stopifnot(system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", heap_library, file.path(heap_dir, "heap.c")),
                  stdout = FALSE) == 0)
other_library <- args[1]
this_library <- .libPaths()[1]
started <- machine_lines(command_line("bench/engine.R", "<library of the other build>"))
run <- function(script, name, library, extra = character()) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(script, "--child", name, extra, out),
                    env = paste0("R_LIBS=", library))
  if (status != 0) stop(sprintf("%s failed", name))
  readRDS(out)
}
rounds <- 3
results <- list(other = list(), this = list())
for (round in seq_len(rounds)) {
  for (which in c("other", "this")) {
    library <- if (which == "other") other_library else this_library
    cat(sprintf("round %d: measuring (%s)\n", round, which))
    results[[which]][[round]] <- list(
      search_loop = run("bench/native-model.R", "search_loop", library, "after"),
      one_row = run("bench/native-model.R", "one_row", library, "after"),
      steady = run("bench/native-model.R", "steady", library, "after"),
      predict = run("bench/engine.R", "predict", library),
      stream10 = run("bench/engine.R", "stream10", library),
      search = run("bench/engine.R", "search", library),
      minibatch = run("bench/engine.R", "minibatch", library),
      one_row_predict = run("bench/engine.R", "one_row_predict", library),
      saving = run("bench/engine.R", "saving", library),
      memory = run("bench/engine.R", "memory", library, heap_library),
      grouping = run("bench/engine.R", "grouping", library)
    )
  }
}

number <- function(x, digits = 3) {
  formatC(as.numeric(x), format = "fg", digits = digits, big.mark = ",")
}
# The median over the rounds of one build, the smallest and largest after.
spread <- function(which, figure, digits = 3) {
  values <- vapply(results[[which]], figure, 1)
  sprintf("%s (%s-%s)", number(stats::median(values), digits),
          number(min(values), digits), number(max(values), digits))
}
last <- results$this[[rounds]]
rows <- list()
add <- function(name, figure, goal, digits = 3) {
  rows[[length(rows) + 1]] <<- c(name, spread("other", figure, digits),
                                 spread("this", figure, digits), goal)
}
for (d in c("d2", "d50")) {
  add(sprintf("update() / RadiusSearch loop, d = %s (%s centers)", sub("d", "", d),
              number(last$search_loop[[d]]$centers, 4)),
      function(x) x$search_loop[[d]]$update / x$search_loop[[d]]$loop,
      if (d == "d50") "at most 0.6" else "", 2)
}
add(sprintf("predict() per row, d = 50 / d = 2 (%s / %s centers)",
            number(last$predict$d50$centers, 4), number(last$predict$d2$centers, 4)),
    function(x) x$predict$d50$per_row / x$predict$d2$per_row, "at most 4", 2)
for (d in names(last$search)) {
  add(sprintf("update() per point / dbscan::kNN(k = 1) per point, d = %s (%s centers)",
              sub("d", "", d), number(last$search[[d]]$centers, 4)),
      function(x) x$search[[d]]$update / x$search[[d]]$knn, "", 2)
  add(sprintf("update() per point / predict(assign = \"radius\") per point, d = %s",
              sub("d", "", d)),
      function(x) x$search[[d]]$update / x$search[[d]]$search, "", 2)
}
same_in_both <- function(checksum, same, differ) {
  checksums <- unlist(lapply(results, function(build) vapply(build, checksum, "")))
  if (length(unique(checksums)) == 1) same else differ
}
same_model <- function(case) {
  same_in_both(function(x) x$stream10[[case]]$checksum, "same model in both",
               "models differ")
}
for (case in names(last$stream10)) {
  add(sprintf("10-D stream, %s: points/s (%s centers, %s relations)", case,
              number(last$stream10[[case]]$centers, 4),
              number(last$stream10[[case]]$relations, 6)),
      function(x) x$stream10[[case]]$points_per_second, same_model(case))
}
for (blas in setdiff(names(last$minibatch), "update")) {
  add(sprintf("update() / MiniBatchKMeans (k = 100, %s BLAS), points/s, 10-D stream, lambda 0.001",
              last$minibatch[[blas]]$blas),
      function(x) x$minibatch[[blas]]$seconds / x$minibatch$update,
      if (last$minibatch[[blas]]$blas == "openblas") "at least 0.5" else "above 1", 2)
}
for (n in names(last$one_row)) {
  add(sprintf("one-row update() / point in a batch, %s centers", number(as.numeric(n), 5)),
      function(x) x$one_row[[n]]$per_call / x$one_row[[n]]$per_point,
      "at most 25, flat")
}
add("one-row predict() / one-row update(), 2-D",
    function(x) x$one_row_predict$predict / x$one_row_predict$update, "at most 1", 2)
add("2-D steady state, points/s", function(x) x$steady$points_per_second, "not lower")
for (d in names(last$saving)) {
  shown <- sprintf("%s, d = %s (%s centers, %s relations)", "%s", sub("d", "", d),
                   number(last$saving[[d]]$centers, 4),
                   number(last$saving[[d]]$relations, 4))
  add(sprintf(shown, "serialize(), ms"),
      function(x) 1000 * x$saving[[d]]$serialize, "")
  add(sprintf(shown, "summary() of an unchanged model / serialize()"),
      function(x) x$saving[[d]]$summary / x$saving[[d]]$serialize, "at most 0.1", 2)
  for (reading in c("unserialize", "copy_model")) {
    add(sprintf(shown, sprintf("%s() to first use / serialize()", reading)),
        function(x) x$saving[[d]][[reading]] / x$saving[[d]]$serialize, "at most 2", 2)
  }
  add(sprintf(shown, "merge() of 8 shards / serialize() of the 8"),
      function(x) x$saving[[d]]$merge / x$saving[[d]]$serialize_shards, "at most 2", 2)
}
for (d in names(last$memory)) {
  shown <- sprintf("%s, d = %s (%s centers)", "%s", sub("d", "", d),
                   number(last$memory[[d]]$centers, 4))
  add(sprintf(shown, "native bytes per micro-cluster after update()"),
      function(x) x$memory[[d]]$native, "")
  add(sprintf(shown, "native bytes / serialized bytes"),
      function(x) x$memory[[d]]$native / x$memory[[d]]$serialized, "at most 1.5", 2)
}
for (d in names(last$grouping)) {
  same <- same_in_both(function(x) x$grouping[[d]]$checksum, "same grouping in both",
                       "groupings differ")
  add(sprintf("macro_clusters(now = TRUE) / serialize(), d = %s (%s centers)",
              sub("d", "", d), number(last$grouping[[d]]$centers, 5)),
      function(x) x$grouping[[d]]$grouping / x$grouping[[d]]$serialize,
      paste0("at most 20; ", same), 2)
}
table <- c("| figure | other build | this build | goal |", "|---|---:|---:|---|",
           vapply(rows, function(row) paste("|", paste(row, collapse = " | "), "|"), ""))
report <- c(
  "# The engine's goals (bench/engine.R, one run)", "",
  started, "",
  sprintf(paste("Two builds, run alternately in child R processes, %d rounds each:",
                "the other build is the library given on the command line. Each",
                "figure is the median over the rounds (smallest-largest); ratios",
                "are from the same round of one build."), rounds), "",
  table)
writeLines(report, "bench/engine.md")
cat(table, sep = "\n")
