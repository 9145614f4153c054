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
# - 2-D steady state, points per second (the steady measurement there).
#
# Run from the package root:
#   R_LIBS=<this build> Rscript bench/engine.R <library of the other build>
args <- commandArgs(trailingOnly = TRUE)

elapsed <- function(expr) system.time(expr)[["elapsed"]]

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

if (length(args) >= 1 && args[1] == "--child") {
  library(kelpvane)
  update(kelpvane(radius = 1), matrix(0, 2, 2), progress = FALSE)
  saveRDS(measurements[[args[2]]](), args[3])
  quit(status = 0)
}

other_library <- args[1]
this_library <- .libPaths()[1]
run <- function(script, name, library, extra = character()) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(script, "--child", name, extra, out),
                    env = paste0("R_LIBS=", library))
  if (status != 0) stop(sprintf("%s failed", name))
  readRDS(out)
}
results <- list()
for (which in c("other", "this")) {
  library <- if (which == "other") other_library else this_library
  cat(sprintf("measuring (%s)\n", which))
  results[[which]] <- list(
    search_loop = run("bench/native-model.R", "search_loop", library, "after"),
    one_row = run("bench/native-model.R", "one_row", library, "after"),
    steady = run("bench/native-model.R", "steady", library, "after"),
    predict = run("bench/engine.R", "predict", library),
    stream10 = run("bench/engine.R", "stream10", library)
  )
}

number <- function(x, digits = 3) {
  formatC(as.numeric(x), format = "fg", digits = digits, big.mark = ",")
}
rows <- list()
add <- function(...) rows[[length(rows) + 1]] <<- c(...)
for (d in c("d2", "d50")) {
  ratio <- function(x) x$search_loop[[d]]$update / x$search_loop[[d]]$loop
  add(sprintf("update() / RadiusSearch loop, d = %s (%s centers)", sub("d", "", d),
              number(results$this$search_loop[[d]]$centers, 4)),
      number(ratio(results$other), 2), number(ratio(results$this), 2),
      if (d == "d50") "at most 0.6" else "")
}
ratio <- function(x) x$predict$d50$per_row / x$predict$d2$per_row
add(sprintf("predict() per row, d = 50 / d = 2 (%s / %s centers)",
            number(results$this$predict$d50$centers, 4),
            number(results$this$predict$d2$centers, 4)),
    number(ratio(results$other), 2), number(ratio(results$this), 2), "at most 4")
for (case in names(results$this$stream10)) {
  o <- results$other$stream10[[case]]
  t <- results$this$stream10[[case]]
  add(sprintf("10-D stream, %s: points/s (%s centers, %s relations)", case,
              number(t$centers, 4), number(t$relations, 6)),
      number(o$points_per_second), number(t$points_per_second),
      if (identical(o$checksum, t$checksum)) "same model in both" else "models differ")
}
for (n in names(results$this$one_row)) {
  ratio <- function(x) x$one_row[[n]]$per_call / x$one_row[[n]]$per_point
  add(sprintf("one-row update() / point in a batch, %s centers", number(as.numeric(n), 5)),
      number(ratio(results$other)), number(ratio(results$this)), "at most 25, flat")
}
add("2-D steady state, points/s", number(results$other$steady$points_per_second),
    number(results$this$steady$points_per_second), "not lower")
cat("\n| figure | other build | this build | goal |\n|---|---:|---:|---|\n")
for (row in rows) cat("|", paste(row, collapse = " | "), "|\n")
