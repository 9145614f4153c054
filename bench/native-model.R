# The native model against the R loop it replaced. Every figure is measured
# in child R processes of one run, one for the installed package ("after")
# and one for the package as it was before the native model ("before"), and
# reported as a ratio or beside its goal:
#
# - update() in one call against an R loop of RadiusSearch calls over the same
#   rows (already split into a list) and the same centers, at d = 2 and 50;
# - points per second in 2-D steady state with about 1,000 micro-clusters;
# - a one-row update() against a point inside a batch, at 500, 5,000 and
#   50,000 micro-clusters;
# - filling 500 to 50,000 micro-clusters from empty;
# - a stream of which 10% of points start a micro-cluster, at 24,000;
# - resident memory over 2 million points, and native memory per
#   micro-cluster;
# - the adjusted Rand index of predictions on a stream shifted by 1e5, 1e6
#   and 1e7 against the same stream unshifted, at radius 0.035.
#
# Run from the package root, with the package before the native model
# installed into its own library:
#   git -C /work/main worktree add /tmp/wt-before 7fb1a6e
#   R CMD INSTALL -l /tmp/kv-before /tmp/wt-before
#   R_LIBS=<library of the package to measure> Rscript bench/native-model.R [before library]
args <- commandArgs(trailingOnly = TRUE)

# Lattice points 2.5 radii apart (radius 1) in random order: each one starts
# a micro-cluster of its own.
lattice <- function(n, shift = 0) {
  side <- ceiling(sqrt(n))
  grid <- as.matrix(expand.grid(x1 = seq_len(side), x2 = seq_len(side)))
  grid[sample.int(nrow(grid), n), , drop = FALSE] * 2.5 + shift
}

# Points within 0.3 of random points of `centers`: each one finds exactly one.
near <- function(centers, n) {
  centers[sample.int(nrow(centers), n, replace = TRUE), , drop = FALSE] +
    matrix(stats::runif(2 * n, -0.3, 0.3), n, 2)
}

elapsed <- function(expr) system.time(expr)[["elapsed"]]

rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS", status, value = TRUE))) / 1024
}

# The measurements, each run in a child process. `before` is TRUE in the
# child that runs the package as it was.
measurements <- list(
  search_loop = function(before) {
    set.seed(1)
    cases <- list(
      # Uniform on the square: about 1,000 micro-clusters.
      d2 = list(points = matrix(stats::runif(2 * 4e5), ncol = 2), warm = 3e5,
                settings = list(radius = 0.022, lambda = 1e-5, gap = 1e4)),
      # 20 Gaussian clusters: about 150 micro-clusters.
      d50 = list(points = as.matrix(kelpvane::simulate_stream(
                   n = 4e4, k = 20, d = 50, seed = 1)[, 1:50]), warm = 2e4,
                 settings = list(radius = 0.25))
    )
    out <- list()
    for (d in names(cases)) {
      case <- cases[[d]]
      radius <- case$settings$radius
      m <- do.call(kelpvane::kelpvane, case$settings)
      update(m, case$points[seq_len(case$warm), ], progress = FALSE)
      state <- kelpvane:::micro_state(m)
      # The same centers in an index of their own, searched as update() did
      # before: coordinates in units of the radius, radius 1.
      first <- .Call("CreateCenters", state$centers[1, ] / radius,
                     PACKAGE = "kelpvane")
      handle <- .Call("DeserializeFlann", unserialize(serialize(first, NULL)),
                      unname(state$centers / radius), PACKAGE = "kelpvane")
      weights <- stats::setNames(state$weight,
                                 as.character(seq_along(state$weight) - 1))
      timed <- case$points[-seq_len(case$warm), ]
      rows <- lapply(seq_len(nrow(timed)), function(i) timed[i, ] / radius)
      search <- getNativeSymbolInfo("RadiusSearch", "kelpvane")
      loop <- elapsed(for (x in rows) .Call(search, handle, x, 1, weights))
      one_call <- elapsed(update(m, timed, progress = FALSE))
      out[[d]] <- list(update = one_call, loop = loop,
                       centers = length(state$weight))
    }
    out
  },

  steady = function(before) {
    set.seed(42)
    m <- kelpvane::kelpvane(radius = 0.022, lambda = 1e-5, gap = 1e4)
    update(m, matrix(stats::runif(2 * 3e5), ncol = 2), progress = FALSE)
    timed <- matrix(stats::runif(2 * 1e6), ncol = 2)
    seconds <- elapsed(update(m, timed, progress = FALSE))
    list(points_per_second = nrow(timed) / seconds,
         centers = length(kelpvane:::micro_state(m)$weight))
  },

  one_row = function(before) {
    set.seed(3)
    sizes <- c(500, 5000, 50000)
    out <- list()
    for (n in sizes) {
      centers <- lattice(n)
      m <- kelpvane::kelpvane(radius = 1, lambda = 0)
      if (before && n > 5000) {
        fill <- NA
        load_before(m, centers)
      } else {
        fill <- elapsed(update(m, centers, progress = FALSE))
      }
      calls <- if (before) 200 else 2000
      # A first call outside the timing: the package before rebuilt its
      # index from the copies here.
      update(m, near(centers, 1), progress = FALSE)
      single <- near(centers, calls)
      per_call <- elapsed(
        for (i in seq_len(calls)) update(m, single[i, , drop = FALSE], progress = FALSE)
      ) / calls
      batch <- near(centers, 2e5)
      per_point <- elapsed(update(m, batch, progress = FALSE)) / nrow(batch)
      out[[as.character(n)]] <- list(
        fill = fill, per_call = per_call, per_point = per_point,
        centers = length(kelpvane:::micro_state(m)$weight)
      )
    }
    out
  },

  fill = function(before) {
    set.seed(4)
    m <- kelpvane::kelpvane(radius = 1, lambda = 0)
    seconds <- elapsed(update(m, lattice(30000), progress = FALSE))
    list(seconds = seconds, centers = length(kelpvane:::micro_state(m)$weight))
  },

  insertion = function(before) {
    set.seed(5)
    centers <- lattice(24000)
    m <- kelpvane::kelpvane(radius = 1, lambda = 0)
    if (before) load_before(m, centers) else update(m, centers, progress = FALSE)
    n <- 20000
    stream <- near(centers, n)
    new <- seq(10, n, by = 10)
    stream[new, ] <- lattice(length(new), shift = 1e4)
    seconds <- elapsed(update(m, stream, progress = FALSE))
    list(seconds = seconds, centers = length(kelpvane:::micro_state(m)$weight))
  },

  memory = function(before) {
    set.seed(6)
    m <- kelpvane::kelpvane(radius = 0.022, lambda = 1e-5, gap = 1e4)
    rss <- numeric()
    for (chunk in 1:20) {
      update(m, matrix(stats::runif(2 * 1e5), ncol = 2), progress = FALSE)
      gc()
      rss[chunk] <- rss_mb()
    }
    # Native memory per micro-cluster: what the process grew by when a model
    # took 200,000 of them, less what R's own heap grew by.
    r_heap <- function() sum(gc()[, 2])
    centers <- lattice(2e5)
    start_rss <- rss_mb()
    start_heap <- r_heap()
    big <- kelpvane::kelpvane(radius = 1, lambda = 0)
    update(big, centers, progress = FALSE)
    rm(centers)
    grown <- (rss_mb() - start_rss) - (r_heap() - start_heap)
    list(rss = rss, bytes_per_center = grown * 2^20 / 2e5,
         centers = length(kelpvane:::micro_state(big)$weight))
  },

  offsets = function(before) {
    s <- as.matrix(kelpvane::simulate_stream(n = 20000, k = 4, d = 2,
                                             drift = 0.001, noise = 0.05,
                                             seed = 1)[, 1:2])
    last <- s[16001:20000, ]
    labels <- lapply(c(0, 1e5, 1e6, 1e7), function(offset) {
      m <- kelpvane::kelpvane(radius = 0.035)
      update(m, s + offset, progress = FALSE)
      predict(m, last + offset)
    })
    list(ari = vapply(labels[-1], kelpvane::adjusted_rand_index, 0,
                      y = labels[[1]]),
         missing = vapply(labels, function(l) mean(is.na(l)), 0))
  }
)

# Gives a model of the package as it was the centers it would have after
# absorbing `centers` one by one (lambda 0, each its own micro-cluster),
# through its plain copies: filling it point by point takes minutes.
load_before <- function(m, centers) {
  update(m, centers[1, , drop = FALSE], progress = FALSE)
  m$centers <- unname(centers / m$radius)
  m$weights <- stats::setNames(rep(1, nrow(centers)),
                               as.character(seq_len(nrow(centers)) - 1))
  m$seen <- nrow(centers)
  m$center_handle <- unserialize(serialize(m$center_handle, NULL))
  m$relation_handle <- unserialize(serialize(m$relation_handle, NULL))
}

if (length(args) >= 1 && args[1] == "--child") {
  library(kelpvane)
  # The first update() of a process loads what it needs: not timed.
  update(kelpvane(radius = 1), matrix(0, 2, 2), progress = FALSE)
  name <- args[2]
  result <- measurements[[name]](args[3] == "before")
  saveRDS(result, args[4])
  quit(status = 0)
}

# The parent: runs each measurement in a child of each library.
before_library <- if (length(args) >= 1) args[1] else "/tmp/kv-before"
after_library <- .libPaths()[1]
script <- "bench/native-model.R"
run <- function(name, which) {
  library <- if (which == "before") before_library else after_library
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(script, "--child", name, which, out),
                    env = paste0("R_LIBS=", library))
  if (status != 0) stop(sprintf("%s (%s) failed", name, which))
  result <- readRDS(out)
  unlink(out)
  result
}
plan <- list(search_loop = c("before", "after"), steady = c("before", "after"),
             one_row = c("before", "after"), fill = "after",
             insertion = c("before", "after"), memory = "after",
             offsets = c("before", "after"))
results <- list()
for (name in names(plan)) {
  for (which in plan[[name]]) {
    cat(sprintf("measuring %s (%s)\n", name, which))
    results[[which]][[name]] <- run(name, which)
  }
}

b <- results$before
a <- results$after
number <- function(x, digits = 2) {
  ifelse(is.na(x), "", formatC(as.numeric(x), format = "fg", digits = digits,
                               big.mark = ","))
}
rows <- list()
add <- function(figure, before, after, goal) {
  rows[[length(rows) + 1]] <<- c(figure, before, after, goal)
}
for (d in c("d2", "d50")) {
  ratio <- function(x) x$search_loop[[d]]$update / x$search_loop[[d]]$loop
  add(sprintf("update() / RadiusSearch loop, d = %s (%s centers)", sub("d", "", d),
              number(a$search_loop[[d]]$centers, 4)),
      number(ratio(b)), number(ratio(a)), "at most 0.6")
}
add(sprintf("2-D steady state, points/s (%s centers)", number(a$steady$centers, 4)),
    number(b$steady$points_per_second, 3), number(a$steady$points_per_second, 3),
    "at least 1,500,000")
for (n in names(a$one_row)) {
  ratio <- function(x) x$one_row[[n]]$per_call / x$one_row[[n]]$per_point
  add(sprintf("one-row update() / point in a batch, %s centers", number(as.numeric(n), 5)),
      number(ratio(b), 3), number(ratio(a), 3), "at most 25, flat")
}
for (n in names(a$one_row)) {
  add(sprintf("one-row update(), microseconds per call, %s centers", number(as.numeric(n), 5)),
      number(1e6 * b$one_row[[n]]$per_call, 3), number(1e6 * a$one_row[[n]]$per_call, 3), "")
}
add("growth of that ratio, 500 to 50,000 centers",
    number(b$one_row[["50000"]]$per_call / b$one_row[["50000"]]$per_point /
             (b$one_row[["500"]]$per_call / b$one_row[["500"]]$per_point)),
    number(a$one_row[["50000"]]$per_call / a$one_row[["50000"]]$per_point /
             (a$one_row[["500"]]$per_call / a$one_row[["500"]]$per_point)),
    "about 1")
for (n in names(a$one_row)) {
  add(sprintf("filling %s centers from empty, s", number(as.numeric(n), 5)),
      number(b$one_row[[n]]$fill, 3), number(a$one_row[[n]]$fill, 3), "")
}
add(sprintf("filling %s centers from empty, s", number(a$fill$centers, 5)), "",
    number(a$fill$seconds, 3), "at most 10")
add("10% insertion stream at 24,000 centers, before / after, s",
    number(b$insertion$seconds, 3), number(a$insertion$seconds, 3),
    sprintf("ratio %s, at least 30", number(b$insertion$seconds / a$insertion$seconds, 3)))
add("resident memory after 0.2, 1, 2 million points, MB", "",
    paste(number(a$memory$rss[c(2, 10, 20)], 4), collapse = " / "), "flat")
add("native memory per micro-cluster (2-D), bytes", "",
    number(a$memory$bytes_per_center, 3), "")
offsets <- c("1e5", "1e6", "1e7")
for (i in seq_along(offsets)) {
  add(sprintf("ARI at offset %s against offset 0 (radius 0.035)", offsets[i]),
      number(b$offsets$ari[i], 3), number(a$offsets$ari[i], 3), "1")
}
add("share of predictions NA at offsets 0, 1e5, 1e6, 1e7",
    paste(number(b$offsets$missing, 2), collapse = " / "),
    paste(number(a$offsets$missing, 2), collapse = " / "), "as at offset 0")

cat("\n| figure | before | after | goal |\n|---|---:|---:|---|\n")
for (row in rows) cat("|", paste(row, collapse = " | "), "|\n")
