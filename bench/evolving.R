# Clustering quality on evolving streams, scored test then train: each
# window of 1,000 points is labelled by the model as it stands, then fed to
# it. The score of a window is the adjusted Rand index (ARI) of its labels
# against the truth, points left unlabelled (and true noise) counting as one
# group of their own. The first window (no model yet) is left out of every
# mean.
#
# Streams (fixed seeds; 12 windows each unless said): clusters drifting and
# two of them crossing; a cluster appearing and another vanishing; one
# splitting and two merging; a sudden jump of every cluster in 10-D;
# recurring concepts; 25% noise with 50:10:1 imbalance; drift with births
# and deaths in 30-D; drifting moons, rings and an elongated cluster; two
# real sets from installed packages, z-scored and ordered by one of their
# variables so that classes come and go (Shuttle by time, Satellite by the
# central pixel's first band).
#
# Measures, per method: the mean ARI over the windows; the share of the
# points that belong to a cluster left unlabelled; the share of true noise
# labelled; and, after each change, the windows to recover: windows from the
# first one after the change until the ARI is back within 0.1 of its level
# in the two windows before the change began.
#
# Methods: kelpvane with its defaults, with assign = "nearest", and with the
# fading and labelling settings of version 0.2.0 (lambda = 0.001, gap = 1000,
# assign = "radius"); k-means
# refitted on the last 2,000 points, given the number of true clusters in
# them (nstart 5); DBSCAN refitted on the last window (eps at the knee of
# the 4-NN distances, minPts 5; predicting by the nearest core point within
# eps); scikit-learn's MiniBatchKMeans and Birch (partial_fit per window;
# given k, the most true clusters in any window; Birch's threshold is the
# radius kelpvane would choose from the first window), through Debian's
# /usr/bin/python3 and bench/evolving_sklearn.py.
#
# Run from the package root:
#   Rscript bench/evolving.R [output.md]   all methods (a few minutes)
#   Rscript bench/evolving.R --quick       kelpvane only, no table file
suppressPackageStartupMessages(library(kelpvane))

window_size <- 1000
python <- "/usr/bin/python3"

# ---- Streams -------------------------------------------------------------

# A stream from a list of clusters. Each cluster has `center`, a function of
# the time u in [0, 1] (a vector) giving one center per row; `active`, a
# function of u saying when it emits; `weight`; `sd` (one or one per
# coordinate); `shape` (optional), a function (u, center) giving points in
# place of the Gaussian; and `label`, a function of u giving its true label.
# Noise is uniform over `box` (a 2-row matrix of lower and upper corners).
evolving_stream <- function(clusters, n, d, noise = 0, box = NULL, seed,
                            changes = list()) {
  set.seed(seed)
  u <- (seq_len(n) - 1) / n
  chance <- vapply(clusters, function(cl) cl$weight * cl$active(u), numeric(n))
  chance <- matrix(chance, n)
  # Exponential races give each active cluster its share of the weight.
  pick <- apply(chance / matrix(stats::rexp(length(chance)), n), 1, which.max)
  x <- matrix(0, n, d)
  label <- character(n)
  for (j in seq_along(clusters)) {
    rows <- which(pick == j)
    if (length(rows) == 0) next
    cl <- clusters[[j]]
    center <- cl$center(u[rows])
    x[rows, ] <- if (is.null(cl$shape)) {
      center + matrix(stats::rnorm(length(rows) * d), ncol = d) %*%
        diag(rep_len(cl$sd, d), d)
    } else {
      cl$shape(u[rows], center)
    }
    label[rows] <- cl$label(u[rows])
  }
  is_noise <- stats::runif(n) < noise
  if (any(is_noise)) {
    x[is_noise, ] <- t(box[1, ] + t(matrix(stats::runif(sum(is_noise) * d),
                                           ncol = d)) * (box[2, ] - box[1, ]))
    label[is_noise] <- NA
  }
  colnames(x) <- paste0("x", seq_len(d))
  list(x = x, label = label, changes = changes)
}

# A center moving in a straight line from `from` (at u = 0) to `to` (u = 1).
line <- function(from, to) {
  function(u) outer(1 - u, from) + outer(u, to)
}
fixed <- function(at) line(at, at)
always <- function(u) rep(1, length(u))
between <- function(start, end) function(u) as.numeric(u >= start & u < end)
named <- function(name) function(u) rep(name, length(u))
gaussian <- function(center, sd = 0.03, weight = 1, active = always, label) {
  list(center = center, sd = sd, weight = weight, active = active,
       label = named(label))
}
# A change at window boundary `at` (in points), its disturbance starting at
# `from`.
change <- function(kind, at, from = at) list(kind = kind, at = at, from = from)

stream_drift_crossing <- function(n) {
  evolving_stream(list(
    gaussian(line(c(0.2, 0.3), c(0.8, 0.7)), label = "a"),
    gaussian(line(c(0.8, 0.3), c(0.2, 0.7)), label = "b"),
    gaussian(line(c(0.2, 0.8), c(0.4, 0.9)), label = "c"),
    gaussian(fixed(c(0.8, 0.1)), label = "d")
  ), n, 2, seed = 11,
  # a and b meet at u = 0.5 and are 6 sd apart again one window later.
  changes = list(change("crossing", at = 0.5833 * n, from = 0.4167 * n)))
}

stream_appear_vanish <- function(n) {
  evolving_stream(list(
    gaussian(fixed(c(0.2, 0.2)), label = "a", active = between(0, 2 / 3)),
    gaussian(fixed(c(0.8, 0.2)), label = "b"),
    gaussian(fixed(c(0.5, 0.8)), label = "c"),
    gaussian(fixed(c(0.5, 0.45)), label = "e", active = between(1 / 3, 1))
  ), n, 2, seed = 12,
  changes = list(change("appear", at = n / 3), change("vanish", at = 2 * n / 3)))
}

# One cluster splits: its halves part from u = 1/3 and are labelled apart
# from u = 5/12, when 6 sd lie between them; two others approach from
# u = 7/12 and are one from u = 3/4.
stream_split_merge <- function(n) {
  part <- function(sign) {
    function(u) {
      away <- pmin(pmax(u - 1 / 3, 0) / (1 / 12), 1.5) * 0.1
      cbind(0.3 + sign * away, rep(0.3, length(u)))
    }
  }
  approach <- function(sign) {
    function(u) {
      left <- 1 - pmin(pmax(u - 7 / 12, 0) / (1 / 6), 1)
      cbind(0.6 + sign * 0.2 * left, rep(0.75, length(u)))
    }
  }
  half <- function(sign, name) {
    list(center = part(sign), sd = 0.03, weight = 0.5, active = always,
         label = function(u) ifelse(u < 5 / 12, "a", name))
  }
  merging <- function(sign, name) {
    list(center = approach(sign), sd = 0.03, weight = 1, active = always,
         label = function(u) ifelse(u < 3 / 4, name, "bc"))
  }
  evolving_stream(list(half(-1, "a1"), half(1, "a2"), merging(-1, "b"),
                       merging(1, "c"),
                       gaussian(fixed(c(0.8, 0.2)), label = "d")),
                  n, 2, seed = 13,
                  changes = list(change("split", at = 5 * n / 12, from = n / 3),
                                 change("merge", at = 3 * n / 4, from = 7 * n / 12)))
}

stream_jump_10d <- function(n) {
  set.seed(14)
  before <- matrix(stats::runif(40, 0.2, 0.8), 4)
  after <- matrix(stats::runif(40, 0.2, 0.8), 4)
  clusters <- lapply(1:4, function(j) {
    list(center = function(u) {
      t(ifelse(matrix(u < 0.5, 10, length(u), byrow = TRUE),
               before[j, ], after[j, ]))
    }, sd = 0.03, weight = 1, active = always, label = named(letters[j]))
  })
  evolving_stream(clusters, n, 10, seed = 14,
                  changes = list(change("jump", at = n / 2)))
}

# Concepts A and B take turns every quarter of the stream.
stream_recurring <- function(n) {
  a_on <- function(u) as.numeric(floor(4 * u) %% 2 == 0)
  b_on <- function(u) 1 - a_on(u)
  evolving_stream(list(
    gaussian(fixed(c(0.2, 0.2)), label = "a1", active = a_on),
    gaussian(fixed(c(0.5, 0.8)), label = "a2", active = a_on),
    gaussian(fixed(c(0.8, 0.2)), label = "a3", active = a_on),
    gaussian(fixed(c(0.2, 0.7)), label = "b1", active = b_on),
    gaussian(fixed(c(0.5, 0.35)), label = "b2", active = b_on),
    gaussian(fixed(c(0.8, 0.7)), label = "b3", active = b_on)
  ), n, 2, seed = 15,
  changes = lapply(1:3, function(q) change("recurring", at = q * n / 4)))
}

stream_noise_imbalance <- function(n) {
  evolving_stream(list(
    gaussian(line(c(0.3, 0.3), c(0.4, 0.35)), weight = 50, sd = 0.04, label = "a"),
    gaussian(line(c(0.7, 0.3), c(0.65, 0.4)), weight = 10, label = "b"),
    gaussian(line(c(0.5, 0.75), c(0.45, 0.7)), weight = 1, sd = 0.02, label = "c")
  ), n, 2, noise = 0.25, box = rbind(c(0, 0), c(1, 1)),
  seed = 16)
}

stream_births_deaths_30d <- function(n) {
  set.seed(17)
  d <- 30
  spans <- list(c(0, 1), c(0, 1), c(0, 0.25), c(0, 2 / 3), c(5 / 12, 1),
                c(0, 1), c(3 / 4, 1))
  clusters <- lapply(seq_along(spans), function(j) {
    from <- stats::runif(d, 0.2, 0.8)
    to <- from + stats::rnorm(d, sd = 0.3 / sqrt(d))
    gaussian(line(from, to), label = letters[j],
             active = between(spans[[j]][1], spans[[j]][2]))
  })
  starts <- vapply(spans, `[`, 0, 1)
  ends <- vapply(spans, `[`, 0, 2)
  changes <- c(lapply(starts[starts > 0], function(s) change("birth", at = s * n)),
               lapply(ends[ends < 1], function(e) change("death", at = e * n)))
  evolving_stream(clusters, n, d, seed = 17, changes = changes)
}

stream_shapes <- function(n) {
  moon <- function(upper, offset) {
    list(center = line(offset, offset + c(0.3, 0)), weight = 1, active = always,
         label = named(if (upper) "moon1" else "moon2"),
         shape = function(u, center) {
           theta <- stats::runif(length(u), 0, pi)
           p <- if (upper) cbind(cos(theta), sin(theta)) else
             cbind(1 - cos(theta), 0.5 - sin(theta))
           center + 0.15 * p + matrix(stats::rnorm(2 * length(u), sd = 0.01), ncol = 2)
         })
  }
  ring <- function(r, name) {
    list(center = line(c(0.3, 1.3), c(0.6, 1.3)), weight = r, active = always,
         label = named(name),
         shape = function(u, center) {
           theta <- stats::runif(length(u), 0, 2 * pi)
           center + r * cbind(cos(theta), sin(theta)) +
             matrix(stats::rnorm(2 * length(u), sd = 0.01), ncol = 2)
         })
  }
  band <- list(center = line(c(1.5, 0.3), c(1.5, 1.2)), weight = 1,
               active = always, label = named("band"),
               shape = function(u, center) {
                 along <- stats::rnorm(length(u), sd = 0.12)
                 center + cbind(along * 0.9, along * 0.45) +
                   matrix(stats::rnorm(2 * length(u), sd = 0.01), ncol = 2)
               })
  evolving_stream(list(moon(TRUE, c(0.1, 0.2)), moon(FALSE, c(0.1, 0.2)),
                       ring(0.08, "inner"), ring(0.2, "outer"), band),
                  n, 2, seed = 18)
}

from_package <- function(name, package) {
  if (!requireNamespace(package, quietly = TRUE)) return(NULL)
  e <- new.env()
  utils::data(list = name, package = package, envir = e)
  e[[name]]
}

# A real set, z-scored, in the order of `by`, at most `rows` rows drawn at
# random first.
ordered_set <- function(x, label, by, rows, seed) {
  set.seed(seed)
  keep <- sort(sample.int(nrow(x), min(rows, nrow(x))))
  x <- as.matrix(x[keep, , drop = FALSE])
  by <- by[keep]
  label <- as.character(label[keep])
  order <- order(by, seq_along(by))
  x <- x[order, , drop = FALSE]
  x <- scale(x[, apply(x, 2, stats::sd) > 0, drop = FALSE])
  list(x = x, label = label[order], changes = list())
}

stream_shuttle <- function(n) {
  d <- from_package("Shuttle", "mlbench")
  if (is.null(d)) return(NULL)
  ordered_set(d[, 1:9], d$Class, d$V1, n, seed = 19)
}

stream_satellite <- function(n) {
  d <- from_package("Satellite", "mlbench")
  if (is.null(d)) return(NULL)
  ordered_set(d[, 1:36], d$classes, d$x.17, n, seed = 20)
}

streams <- function(n = 12000) {
  out <- list(
    "drift, crossing" = stream_drift_crossing(n),
    "appear, vanish" = stream_appear_vanish(n),
    "split, merge" = stream_split_merge(n),
    "jump, 10-D" = stream_jump_10d(n),
    "recurring" = stream_recurring(n),
    "25% noise, 50:10:1" = stream_noise_imbalance(n),
    "births, deaths, 30-D" = stream_births_deaths_30d(n),
    "moons, rings, band" = stream_shapes(n),
    "Shuttle by time" = stream_shuttle(n),
    "Satellite by x.17" = stream_satellite(n)
  )
  out[!vapply(out, is.null, TRUE)]
}

# ---- Methods -------------------------------------------------------------
# A method is a function of the stream giving its test-then-train labels:
# one per point, NA for none, NA for the whole first window.

windows_of <- function(n) ceiling(seq_len(n) / window_size)

# Test then train with a learner: `fit(rows)` gives a function that labels
# points, from the rows of the stream seen so far (it may keep state).
prequential <- function(s, fit) {
  n <- nrow(s$x)
  w <- windows_of(n)
  labels <- rep(NA, n)
  label_with <- NULL
  for (i in unique(w)) {
    rows <- which(w == i)
    if (!is.null(label_with)) labels[rows] <- label_with(s$x[rows, , drop = FALSE])
    label_with <- fit(rows)
  }
  labels
}

# kelpvane with the settings given, predicting by its default rule or the
# `assign` given.
kelpvane_method <- function(..., assign = NULL) {
  settings <- list(...)
  function(s) {
    m <- do.call(kelpvane, settings)
    prequential(s, function(rows) {
      update(m, s$x[rows, , drop = FALSE], progress = FALSE)
      function(x) do.call(predict, c(list(m, x), if (!is.null(assign)) list(assign = assign)))
    })
  }
}

kmeans_method <- function(s, last = 2000) {
  prequential(s, function(rows) {
    seen <- seq_len(max(rows))
    train <- utils::tail(seen, last)
    k <- length(unique(stats::na.omit(s$label[train])))
    set.seed(1)
    fit <- suppressWarnings(stats::kmeans(s$x[train, , drop = FALSE], max(k, 1),
                                          nstart = 5, iter.max = 50))
    function(x) {
      d <- outer(rowSums(x^2), rowSums(fit$centers^2), `+`) -
        2 * x %*% t(fit$centers)
      max.col(-d, ties.method = "first")
    }
  })
}

knee_eps <- function(x, k = 4) {
  d <- sort(dbscan::kNNdist(x, k))
  i <- seq_along(d)
  chord <- (d[length(d)] - d[1]) / (length(d) - 1)
  d[which.max(chord * (i - 1) + d[1] - d)]
}

dbscan_method <- function(s) {
  prequential(s, function(rows) {
    train <- s$x[rows, , drop = FALSE]
    fit <- dbscan::dbscan(train, eps = knee_eps(train), minPts = 5)
    function(x) {
      cl <- predict(fit, x, data = train)
      ifelse(cl == 0, NA, cl)
    }
  })
}

# Both scikit-learn methods from one run of the helper.
sklearn_methods <- function(s) {
  n <- nrow(s$x)
  w <- windows_of(n)
  k <- max(tapply(s$label, w, function(l) length(unique(stats::na.omit(l)))))
  threshold <- suggest_radius(s$x[w == 1, , drop = FALSE])
  points <- tempfile(fileext = ".csv")
  out <- tempfile(fileext = ".csv")
  on.exit(unlink(c(points, out)))
  utils::write.csv(data.frame(window = w, s$x), points, row.names = FALSE)
  status <- system2(python, c("bench/evolving_sklearn.py", points, k,
                              format(threshold, digits = 17), out))
  if (status != 0) stop("bench/evolving_sklearn.py failed")
  labels <- utils::read.csv(out)
  labels[labels == -1] <- NA
  list("MiniBatchKMeans k" = labels$minibatch, "Birch k" = labels$birch)
}

kelpvane_variants <- list(
  "kelpvane" = kelpvane_method(),
  "kelpvane nearest" = kelpvane_method(assign = "nearest"),
  # The defaults of 0.2.0: half-life 1,000 points, labels within the radius.
  "kelpvane 0.2.0 rules" = kelpvane_method(lambda = 0.001, gap = 1000,
                                           assign = "radius")
)

peer_methods <- list(
  "k-means 2,000 k" = kmeans_method,
  "DBSCAN window" = dbscan_method
)

# ---- Scores --------------------------------------------------------------

# The scores of one method's labels on one stream: the ARI of each window
# and the shares over all windows but the first.
score_labels <- function(s, labels) {
  n <- nrow(s$x)
  w <- windows_of(n)
  ari <- vapply(split(seq_len(n), w), function(rows) {
    adjusted_rand_index(labels[rows], s$label[rows])
  }, 0)
  ari[1] <- NA
  later <- w > 1
  noise <- is.na(s$label)
  recovery <- vapply(s$changes, function(ch) {
    windows_to_recover(ari, ch$at / window_size + 1, ch$from / window_size + 1)
  }, 0)
  list(ari = ari,
       mean_ari = mean(ari, na.rm = TRUE),
       unlabelled = mean(is.na(labels[later & !noise])),
       noise_labelled = if (any(later & noise)) mean(!is.na(labels[later & noise])) else NA,
       recovery = stats::setNames(recovery, vapply(s$changes, `[[`, "", "kind")))
}

# Windows from `first` until the ARI is back within 0.1 of its mean over the
# two windows before `start` (the first window never counts); the windows
# left when it never is.
windows_to_recover <- function(ari, first, start) {
  first <- round(first)
  before <- ari[seq_len(round(start) - 1)]
  level <- mean(utils::tail(before[!is.na(before)], 2))
  if (is.nan(level)) return(NA_real_)
  after <- ari[first:length(ari)]
  back <- which(after >= level - 0.1)
  if (length(back) == 0) length(after) else back[1] - 1
}

run <- function(methods, stream_list = streams(), cores = 4, sklearn = TRUE) {
  jobs <- expand.grid(method = names(methods), stream = names(stream_list),
                      stringsAsFactors = FALSE)
  if (sklearn) jobs <- rbind(jobs, data.frame(method = "sklearn",
                                              stream = names(stream_list)))
  results <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
    s <- stream_list[[jobs$stream[i]]]
    started <- proc.time()[["elapsed"]]
    labelled <- if (jobs$method[i] == "sklearn") sklearn_methods(s) else
      stats::setNames(list(methods[[jobs$method[i]]](s)), jobs$method[i])
    seconds <- proc.time()[["elapsed"]] - started
    lapply(labelled, function(l) {
      c(score_labels(s, l), seconds = seconds / length(labelled))
    })
  }, mc.cores = cores, mc.preschedule = FALSE)
  out <- list()
  for (i in seq_len(nrow(jobs))) {
    for (name in names(results[[i]])) {
      out[[name]][[jobs$stream[i]]] <- results[[i]][[name]]
    }
  }
  out
}

# ---- Tables --------------------------------------------------------------

fmt <- function(v, digits = 2) {
  ifelse(is.na(v), "", formatC(v, format = "f", digits = digits))
}
table_line <- function(cells) paste0("| ", paste(cells, collapse = " | "), " |")

markdown_tables <- function(results) {
  methods <- names(results)
  stream_names <- names(results[[1]])
  get <- function(field) {
    sapply(methods, function(mm) sapply(stream_names, function(s) results[[mm]][[s]][[field]]))
  }
  ari <- matrix(get("mean_ari"), length(stream_names),
                dimnames = list(stream_names, methods))
  recovery <- lapply(methods, function(mm) {
    unlist(lapply(stream_names, function(s) {
      r <- results[[mm]][[s]]$recovery
      if (length(r)) stats::setNames(r, paste(s, names(r), sep = ": "))
    }))
  })
  recovery <- do.call(cbind, recovery)
  colnames(recovery) <- methods
  kinds <- sub(".*: ", "", rownames(recovery))
  shares <- function(field) colMeans(matrix(get(field), length(stream_names)), na.rm = TRUE)
  c(table_line(c("stream", methods)),
    table_line(rep("---", 1 + length(methods))),
    apply(cbind(stream_names, fmt(ari)), 1, table_line),
    table_line(c("**mean ARI**", fmt(colMeans(ari)))),
    table_line(c("clustered points unlabelled", fmt(shares("unlabelled")))),
    table_line(c("true noise labelled", fmt(shares("noise_labelled")))),
    table_line(c("windows to recover (mean over changes)",
                 fmt(colMeans(recovery), 1))),
    vapply(c("split", "crossing", "jump"), function(k) {
      table_line(c(sprintf("windows to recover: %s", k),
                   fmt(colMeans(recovery[kinds == k, , drop = FALSE]), 1)))
    }, ""),
    table_line(c("seconds per stream (mean)", fmt(shares("seconds"), 1))),
    "",
    table_line(c("change", methods)),
    table_line(rep("---", 1 + length(methods))),
    apply(cbind(rownames(recovery), fmt(recovery, 0)), 1, table_line))
}

if (sys.nframe() == 0) {
  args <- commandArgs(trailingOnly = TRUE)
  quick <- "--quick" %in% args
  output <- setdiff(args, "--quick")
  output <- if (length(output) > 0) output[1] else "bench/evolving.md"
  results <- if (quick) {
    run(kelpvane_variants, sklearn = FALSE)
  } else {
    run(c(kelpvane_variants, peer_methods))
  }
  source("bench/report.R")
  table <- c("# Evolving streams, test then train", "",
             machine_lines(command_line("bench/evolving.R", args)), "",
             markdown_tables(results))
  if (!quick) writeLines(table, output)
  writeLines(table)
}
