# Clustering quality on evolving streams, scored test then train: each
# window of 1,000 points is labelled by the model as it stands, then fed to
# it. The score of a window is the adjusted Rand index (ARI) of its labels
# against the truth, points left unlabelled (and true noise) counting as one
# group of their own. The first window (no model yet) is left out of every
# mean.
#
# Tuning streams (the defaults were chosen on these; fixed seeds, 12 windows
# each): clusters drifting and two of them crossing; a cluster appearing and
# another vanishing; one splitting and two merging; a sudden jump of every
# cluster in 10-D; recurring concepts; 25% noise with 50:10:1 imbalance;
# drift with births and deaths in 30-D; drifting moons, rings and an
# elongated cluster; two real sets from installed packages, z-scored and
# ordered by one of their variables so that classes come and go (Shuttle by
# time, Satellite by the central pixel's first band).
#
# Held-out streams (fixed on 2027-01-04, rule and seeds, before any method
# ran on them; nothing is chosen by looking at them). Each runs over seeds 1
# to 3 (--seeds), its random draws seeded with 1000 j + s for the j-th
# stream below and seed s; 12,000 points and clusters of sd 0.03 unless
# said. Synthetic, from generator families the tuning streams do not use:
#  1. rotating, 2-D: four clusters on a circle of radius 0.3, turning once
#     round its centre;
#  2. orbit, 2-D: a small cluster (sd 0.02) circling once, 0.3 away, round
#     a wide one (sd 0.06, three times its weight), passing 0.15 from a
#     third, fixed one;
#  3. spreading, 2-D: three clusters 0.35 apart whose sd grows from 0.01 to
#     0.05;
#  4. gradual merge, 3-D: three clusters on a triangle that shrinks from
#     side 0.4 to a point at u = 0.75 (u the time in [0, 1]), labelled one
#     cluster from when the side is under 4 sd;
#  5. nested birth, 2-D: a wide cluster (sd 0.1) and a far one; from
#     u = 1/3 a tight one (sd 0.01, half the weight) inside the wide one,
#     1.5 of its sd from its centre;
#  6. class drift, 20-D: five classes at random means (uniform in
#     [0.2, 0.8]), each drifting in a random direction by 0.3 in all, two of
#     them spreading to twice their sd;
#  7. heavy tails, 5-D: four clusters with Student t noise of 2 degrees of
#     freedom (scale 0.03), each drifting by 0.1 in a random direction;
#  8. count 2, 6, 3, 4-D: two clusters, four more from u = 1/3, three of
#     the six gone from u = 2/3.
# Real-world, by this rule: every data set in an installed package that no
# bench used before, with at least 5,000 complete rows, numeric columns that
# measure objects and a documented grouping that names the object each row
# measures (not an administrative label such as a league, team or city),
# its groups coming and going in the order of a documented variable. One
# set qualifies:
#  9. dplyr's storms by time: lat, long, wind and pressure, z-scored, the
#     storm (name and year) as the class; 10,000 of its rows drawn at random.
#
# Measures, per method: the mean ARI over the windows; the share of the
# points that belong to a cluster left unlabelled; the share of true noise
# labelled; and, after each change, the windows to recover: windows from the
# first one after the change until the ARI is back within 0.1 of its level
# in the two windows before the change began. The report gives tuning and
# held-out streams in tables of their own, synthetic and real-world apart,
# held-out ones as the median (and the worst) over their seeds.
#
# Methods: kelpvane configurations from bench/configs.R, plus two of this
# benchmark's own: `nearest` (the defaults, predicting with assign =
# "nearest") and `rules_0.2.0` (the fading and labelling settings of
# version 0.2.0: lambda = 0.001, gap = 1000, assign = "radius"). A
# configuration given k gets the most true clusters in any window. Peers:
# k-means refitted on the last 2,000 points, given the number of true
# clusters in them (nstart 5); DBSCAN refitted on the last window (eps at
# the knee of the 4-NN distances, minPts 5; predicting by the nearest core
# point within eps); scikit-learn's MiniBatchKMeans and Birch (partial_fit
# per window; given k as above; Birch's threshold is the radius kelpvane
# would choose from the first window), through Debian's /usr/bin/python3
# and bench/evolving_sklearn.py.
#
# Run from the package root, against an installed kelpvane:
#   Rscript bench/evolving.R --write     everything, writes bench/evolving.md
#                                        (about a minute on 8 cores)
#   Rscript bench/evolving.R --quick --sets tuning --configs default,given_k
#                                        kelpvane only, printed only
# Options: --quick (no peers); --configs a,b; --add 'name=kelpvane(...)'
# (repeatable); --sets all | tuning | held-out | tuning-synthetic |
# tuning-real | held-out-synthetic | held-out-real, comma-separated
# (default all); --seeds N (seeds per held-out stream, default 3); --cores
# N (at most 8, the default); --out FILE (writes the tables of any run
# there); --write (bench/evolving.md; only for the whole protocol: all sets,
# 3 seeds, peers).
suppressPackageStartupMessages(library(kelpvane))
source("bench/protocol.R")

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

# ---- Which streams run -----------------------------------------------------

groups <- c("tuning-synthetic", "tuning-real", "held-out-synthetic",
            "held-out-real")
group_titles <- c(
  "tuning-synthetic" = "tuning, synthetic",
  "tuning-real" = "tuning, real-world",
  "held-out-synthetic" = "held-out, synthetic",
  "held-out-real" = "held-out, real-world"
)

# A stream as a run feeds it: its name, group and seed, and the k a
# configuration given k gets (the most true clusters in any window).
instance <- function(s, name, group, seed = NA) {
  if (is.null(s)) return(list(name = name, group = group, seed = seed))
  w <- windows_of(nrow(s$x))
  s$k <- max(tapply(s$label, w, function(l) length(unique(stats::na.omit(l)))))
  c(s, list(name = name, group = group, seed = seed))
}

tuning_streams <- function(n = 12000) {
  synthetic <- list(
    "drift, crossing" = stream_drift_crossing(n),
    "appear, vanish" = stream_appear_vanish(n),
    "split, merge" = stream_split_merge(n),
    "jump, 10-D" = stream_jump_10d(n),
    "recurring" = stream_recurring(n),
    "25% noise, 50:10:1" = stream_noise_imbalance(n),
    "births, deaths, 30-D" = stream_births_deaths_30d(n),
    "moons, rings, band" = stream_shapes(n)
  )
  real <- list(
    "Shuttle by time" = stream_shuttle(n),
    "Satellite by x.17" = stream_satellite(n)
  )
  c(Map(instance, synthetic, names(synthetic), "tuning-synthetic"),
    Map(instance, real, names(real), "tuning-real"))
}

# ---- Held-out streams (see the header) -------------------------------------

# A center turning round `around` at `radius`, from angle `start`, `turns`
# times over the stream.
circling <- function(around, radius, start, turns = 1) {
  function(u) {
    angle <- start + 2 * pi * turns * u
    cbind(around[1] + radius * cos(angle), around[2] + radius * sin(angle))
  }
}

stream_rotating <- function(n, seed) {
  clusters <- lapply(1:4, function(j) {
    gaussian(circling(c(0.5, 0.5), 0.3, (j - 1) * pi / 2), label = letters[j])
  })
  evolving_stream(clusters, n, 2, seed = seed)
}

stream_orbit <- function(n, seed) {
  evolving_stream(list(
    gaussian(fixed(c(0.4, 0.5)), sd = 0.06, weight = 3, label = "wide"),
    gaussian(circling(c(0.4, 0.5), 0.3, pi), sd = 0.02, label = "moon"),
    gaussian(fixed(c(0.85, 0.5)), label = "fixed")
  ), n, 2, seed = seed)
}

stream_spreading <- function(n, seed) {
  spreading <- function(at, name) {
    list(center = fixed(at), weight = 1, active = always, label = named(name),
         shape = function(u, center) {
           center + (0.01 + 0.04 * u) * matrix(stats::rnorm(2 * length(u)), ncol = 2)
         })
  }
  corner <- c(0.3, 0.3)
  evolving_stream(list(spreading(corner, "a"), spreading(corner + c(0.35, 0), "b"),
                       spreading(corner + c(0.175, 0.303), "c")),
                  n, 2, seed = seed)
}

stream_gradual_merge <- function(n, seed) {
  side <- function(u) 0.4 * pmax(0, 1 - u / 0.75)
  corners <- rbind(c(1, 0, 0), c(-0.5, 0.866, 0), c(-0.5, -0.866, 0)) / sqrt(3)
  clusters <- lapply(1:3, function(j) {
    list(center = function(u) 0.5 + outer(side(u), corners[j, ]), sd = 0.03,
         weight = 1, active = always,
         label = function(u) ifelse(side(u) < 4 * 0.03, "abc", letters[j]))
  })
  # The side is 8 sd at u = 0.3 and 4 sd at u = 0.525.
  evolving_stream(clusters, n, 3, seed = seed,
                  changes = list(change("merge", at = 0.525 * n, from = 0.3 * n)))
}

stream_nested_birth <- function(n, seed) {
  evolving_stream(list(
    gaussian(fixed(c(0.4, 0.5)), sd = 0.1, label = "wide"),
    gaussian(fixed(c(0.55, 0.5)), sd = 0.01, weight = 0.5,
             active = between(1 / 3, 1), label = "inside"),
    gaussian(fixed(c(0.85, 0.15)), label = "far")
  ), n, 2, seed = seed, changes = list(change("birth inside", at = n / 3)))
}

# A random unit direction in `d` dimensions.
direction <- function(d) {
  v <- stats::rnorm(d)
  v / sqrt(sum(v^2))
}

stream_class_drift_20d <- function(n, seed) {
  set.seed(seed)
  d <- 20
  clusters <- lapply(1:5, function(j) {
    from <- stats::runif(d, 0.2, 0.8)
    to <- from + 0.3 * direction(d)
    spread <- if (j <= 2) 2 else 1
    list(center = line(from, to), weight = 1, active = always, label = named(letters[j]),
         shape = function(u, center) {
           center + 0.03 * (1 + (spread - 1) * u) *
             matrix(stats::rnorm(d * length(u)), ncol = d)
         })
  })
  evolving_stream(clusters, n, d, seed = seed)
}

stream_heavy_tails_5d <- function(n, seed) {
  set.seed(seed)
  d <- 5
  means <- rbind(c(0.3, 0.3, 0.3, 0.3, 0.3), c(0.7, 0.7, 0.3, 0.3, 0.5),
                 c(0.3, 0.7, 0.7, 0.5, 0.3), c(0.7, 0.3, 0.5, 0.7, 0.7))
  clusters <- lapply(1:4, function(j) {
    list(center = line(means[j, ], means[j, ] + 0.1 * direction(d)), weight = 1,
         active = always, label = named(letters[j]),
         shape = function(u, center) {
           z <- matrix(stats::rnorm(d * length(u)), ncol = d)
           center + 0.03 * z / sqrt(stats::rchisq(length(u), 2) / 2)
         })
  })
  evolving_stream(clusters, n, d, seed = seed)
}

stream_count_changes_4d <- function(n, seed) {
  axes <- rbind(diag(4)[1:3, ], -diag(4)[1:3, ])[c(1, 4, 2, 5, 3, 6), ]
  spans <- list(c(0, 2 / 3), c(0, 1), c(1 / 3, 2 / 3), c(1 / 3, 1),
                c(1 / 3, 2 / 3), c(1 / 3, 1))
  clusters <- lapply(1:6, function(j) {
    gaussian(fixed(0.5 + 0.3 * axes[j, ]), label = letters[j],
             active = between(spans[[j]][1], spans[[j]][2]))
  })
  evolving_stream(clusters, n, 4, seed = seed,
                  changes = list(change("four born", at = n / 3),
                                 change("three gone", at = 2 * n / 3)))
}

stream_storms <- function(n, seed) {
  d <- from_package("storms", "dplyr")
  if (is.null(d)) return(NULL)
  time <- ((d$year * 12 + d$month) * 31 + d$day) * 24 + d$hour
  ordered_set(as.data.frame(d[, c("lat", "long", "wind", "pressure")]),
              paste(d$name, d$year), time, min(n, 10000), seed = seed)
}

held_out_makers <- list(
  "rotating, 2-D" = stream_rotating,
  "orbit, 2-D" = stream_orbit,
  "spreading, 2-D" = stream_spreading,
  "gradual merge, 3-D" = stream_gradual_merge,
  "nested birth, 2-D" = stream_nested_birth,
  "class drift, 20-D" = stream_class_drift_20d,
  "heavy tails, 5-D" = stream_heavy_tails_5d,
  "count 2, 6, 3, 4-D" = stream_count_changes_4d,
  "storms by time" = stream_storms
)
held_out_real <- "storms by time"

held_out_streams <- function(seeds, n = 12000) {
  out <- list()
  for (j in seq_along(held_out_makers)) {
    name <- names(held_out_makers)[j]
    group <- if (name %in% held_out_real) "held-out-real" else "held-out-synthetic"
    for (seed in seeds) {
      s <- held_out_makers[[j]](n, seed = 1000 * j + seed)
      out <- c(out, list(instance(s, name, group, seed)))
    }
  }
  out
}

# The streams of the groups asked for (`--sets`), each held-out stream once
# per seed.
chosen_streams <- function(wanted_sets, seeds) {
  wanted <- strsplit(wanted_sets, ",", fixed = TRUE)[[1]]
  aliases <- list(all = groups, tuning = groups[1:2], "held-out" = groups[3:4])
  unknown <- setdiff(wanted, c(groups, names(aliases)))
  if (length(unknown) > 0) {
    stop("Unknown sets: ", paste(unknown, collapse = ", "), "; known: ",
         paste(c(names(aliases), groups), collapse = ", "), call. = FALSE)
  }
  wanted_groups <- unlist(lapply(wanted, function(w) aliases[[w]] %||% w))
  out <- c(if (any(startsWith(wanted_groups, "tuning"))) tuning_streams(),
           if (any(startsWith(wanted_groups, "held-out"))) held_out_streams(seeds))
  out <- Filter(function(s) s$group %in% wanted_groups, out)
  missing <- vapply(out, function(s) is.null(s$x), TRUE)
  if (any(missing)) {
    message("Left out (package missing): ",
            paste(unique(vapply(out[missing], `[[`, "", "name")), collapse = ", "))
  }
  out <- out[!missing]
  if (length(out) == 0) stop("No stream to run in --sets ", wanted_sets, call. = FALSE)
  out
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

# A configuration whose points are labelled by predict(assign = `assign`).
predicting <- function(assign, config) structure(config, assign = assign)

evolving_configs <- c(kelpvane_configs, list(
  nearest = predicting("nearest", function(k) kelpvane()),
  rules_0.2.0 = predicting("radius", function(k) kelpvane(lambda = 0.001, gap = 1000))
))

# The method of a configuration (a function of k making a model).
kelpvane_method <- function(config) {
  assign <- attr(config, "assign") %||% "reach"
  function(s) {
    m <- config(s$k)
    prequential(s, function(rows) {
      update(m, s$x[rows, , drop = FALSE], progress = FALSE)
      function(x) predict(m, x, assign = assign)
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
  w <- windows_of(nrow(s$x))
  threshold <- suggest_radius(s$x[w == 1, , drop = FALSE])
  points <- tempfile(fileext = ".csv")
  out <- tempfile(fileext = ".csv")
  on.exit(unlink(c(points, out)))
  utils::write.csv(data.frame(window = w, s$x), points, row.names = FALSE)
  status <- system2(python, c("bench/evolving_sklearn.py", points, s$k,
                              format(threshold, digits = 17), out))
  if (status != 0) stop("bench/evolving_sklearn.py failed")
  labels <- utils::read.csv(out)
  labels[labels == -1] <- NA
  list("MiniBatchKMeans k" = labels$minibatch, "Birch k" = labels$birch)
}

peer_methods <- list(
  "k-means 2,000 k" = kmeans_method,
  "DBSCAN window" = dbscan_method
)
peer_names <- c(names(peer_methods), "MiniBatchKMeans k", "Birch k")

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

# Every method on every stream, in forked processes: a list with one entry
# per method and stream, holding `method`, `stream` (its index in
# `stream_list`) and the scores.
run <- function(methods, stream_list, cores, sklearn = TRUE) {
  jobs <- expand.grid(method = c(names(methods), if (sklearn) "sklearn"),
                      stream = seq_along(stream_list), stringsAsFactors = FALSE)
  results <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
    s <- stream_list[[jobs$stream[i]]]
    started <- proc.time()[["elapsed"]]
    labelled <- if (jobs$method[i] == "sklearn") sklearn_methods(s) else
      stats::setNames(list(methods[[jobs$method[i]]](s)), jobs$method[i])
    seconds <- proc.time()[["elapsed"]] - started
    Map(function(name, l) {
      c(list(method = name, stream = jobs$stream[i]), score_labels(s, l),
        seconds = seconds / length(labelled))
    }, names(labelled), labelled)
  }, mc.cores = cores, mc.preschedule = FALSE)
  failed <- vapply(results, inherits, TRUE, "try-error")
  if (any(failed)) {
    stop("Jobs failed: ", paste(unique(vapply(results[failed], as.character, "")),
                                collapse = "; "), call. = FALSE)
  }
  unlist(unname(results), recursive = FALSE)
}

# ---- Tables --------------------------------------------------------------

# One figure per run of a stream, or over seeds the median and (in
# brackets) the worst, which `worst` picks.
cell <- function(v, digits = 2, worst = min) {
  if (length(v) == 0) return(fmt(NA))
  if (length(v) == 1) return(fmt(v, digits))
  sprintf("%s (%s)", fmt(stats::median(v), digits), fmt(worst(v), digits))
}

# The results as a table: `value(r)` of each result, by method (columns)
# and stream index (rows).
by_stream <- function(results, methods, n_streams, value) {
  out <- matrix(NA_real_, n_streams, length(methods), dimnames = list(NULL, methods))
  for (r in results) out[r$stream, r$method] <- value(r)
  out
}

# Means over the streams of `rows` of each stream's median and worst over
# its seeds, as one cell per method.
mean_cells <- function(ari, stream_list, rows) {
  stream_names <- vapply(stream_list[rows], `[[`, "", "name")
  per_stream <- function(f) {
    apply(ari[rows, , drop = FALSE], 2, function(v) mean(tapply(v, stream_names, f)))
  }
  medians <- per_stream(stats::median)
  if (all(table(stream_names) == 1)) return(fmt(medians))
  sprintf("%s (%s)", fmt(medians), fmt(per_stream(min)))
}

summary_table <- function(results, methods, stream_list) {
  ari <- by_stream(results, methods, length(stream_list), function(r) r$mean_ari)
  group <- vapply(stream_list, `[[`, "", "group")
  stream_count <- function(rows) {
    length(unique(vapply(stream_list[rows], `[[`, "", "name")))
  }
  line_for <- function(title, rows, bold = FALSE) {
    title <- sprintf(if (bold) "**%s (%d)**" else "%s (%d)", title, stream_count(rows))
    table_line(c(title, mean_cells(ari, stream_list, rows)))
  }
  lines <- character()
  for (side in c("tuning", "held-out")) {
    present <- intersect(groups[startsWith(groups, side)], group)
    for (g in present) lines <- c(lines, line_for(group_titles[[g]], which(group == g)))
    if (length(present) == 2) {
      lines <- c(lines, line_for(sprintf("%s, all", side),
                                 which(startsWith(group, side)), bold = TRUE))
    }
  }
  c(table_line(c("streams", methods)), table_line(rep("---", 1 + length(methods))),
    lines)
}

# Per stream of one side (tuning or held-out): the mean ARI, then the
# means over its streams and the shares and recovery over all its runs.
side_table <- function(results, methods, stream_list, rows) {
  ari <- by_stream(results, methods, length(stream_list), function(r) r$mean_ari)
  stream_names <- vapply(stream_list[rows], `[[`, "", "name")
  group <- vapply(stream_list[rows], `[[`, "", "group")
  stream_lines <- vapply(unique(stream_names), function(name) {
    at <- rows[stream_names == name]
    table_line(c(name, apply(ari[at, , drop = FALSE], 2, cell)))
  }, "")
  mean_lines <- vapply(unique(group), function(g) {
    table_line(c(sprintf("mean, %s", sub(".*, ", "", group_titles[[g]])),
                 mean_cells(ari, stream_list, rows[group == g])))
  }, "")
  overall <- function(value) {
    m <- by_stream(results, methods, length(stream_list), value)[rows, , drop = FALSE]
    colMeans(m, na.rm = TRUE)
  }
  recovery <- lapply(methods, function(method) {
    unlist(lapply(results, function(r) {
      if (r$method == method && r$stream %in% rows) r$recovery
    }))
  })
  c(table_line(c("stream", methods)),
    table_line(rep("---", 1 + length(methods))),
    stream_lines,
    if (length(mean_lines) > 1) mean_lines,
    table_line(c("**mean ARI**", mean_cells(ari, stream_list, rows))),
    table_line(c("clustered points unlabelled", fmt(overall(function(r) r$unlabelled)))),
    table_line(c("true noise labelled", fmt(overall(function(r) r$noise_labelled)))),
    table_line(c("windows to recover (mean over changes)",
                 fmt(vapply(recovery, mean, 0), 1))),
    table_line(c("seconds per stream (mean)", fmt(overall(function(r) r$seconds), 1))))
}

# Windows to recover after each change of the streams in `rows`.
change_table <- function(results, methods, stream_list, rows) {
  keys <- unlist(lapply(rows, function(i) {
    kinds <- vapply(stream_list[[i]]$changes, `[[`, "", "kind")
    if (length(kinds)) sprintf("%s: %s#%d", stream_list[[i]]$name, kinds, seq_along(kinds))
  }))
  if (length(keys) == 0) return(character())
  keys <- unique(keys)
  windows <- matrix(list(), length(keys), length(methods), dimnames = list(keys, methods))
  for (r in results) {
    if (!(r$stream %in% rows) || length(r$recovery) == 0) next
    at <- sprintf("%s: %s#%d", stream_list[[r$stream]]$name, names(r$recovery),
                  seq_along(r$recovery))
    for (j in seq_along(at)) {
      windows[[at[j], r$method]] <- c(windows[[at[j], r$method]], r$recovery[[j]])
    }
  }
  cells <- matrix(vapply(windows, cell, "", digits = 0, worst = max),
                  nrow = length(keys))
  c(table_line(c("change", methods)),
    table_line(rep("---", 1 + length(methods))),
    apply(cbind(sub("#[0-9]+$", "", keys), cells), 1, table_line))
}

table_line <- function(cells) paste0("| ", paste(cells, collapse = " | "), " |")

report_lines <- function(results, methods, stream_list, heading, seeds) {
  side <- ifelse(startsWith(vapply(stream_list, `[[`, "", "group"), "tuning"),
                 "tuning", "held-out")
  section <- function(which_side, title, note) {
    rows <- which(side == which_side)
    if (length(rows) == 0) return(character())
    changes <- change_table(results, methods, stream_list, rows)
    c(sprintf("## %s", title), "", note, "",
      side_table(results, methods, stream_list, rows), "",
      if (length(changes)) c("Windows to recover after each change:", "", changes, ""))
  }
  c("# Evolving streams, test then train", "", heading, "",
    "What each stream draws and each method does is in `bench/evolving.R`'s header.",
    "Mean ARI per window of 1,000; a held-out stream's cell is the median (and the",
    sprintf("worst) over its %d seeds, and a mean of them is the mean of the medians", seeds),
    "(and of the worsts).", "",
    "## Summary: mean ARI", "",
    summary_table(results, methods, stream_list), "",
    section("tuning", "Tuning streams", "The defaults were chosen on these streams."),
    section("held-out", "Held-out streams",
            "Fixed before anything ran on them; nothing was chosen on them."))
}

if (sys.nframe() == 0) {
  args <- commandArgs(trailingOnly = TRUE)
  options <- read_options(args, c("configs", "add", "sets", "seeds", "cores", "out"),
                          list(sets = "all", seeds = "3"))
  configs <- chosen_configs(options, evolving_configs)
  seeds <- seq_len(as.integer(options$seeds))
  with_peers <- !isTRUE(options$quick)
  if (isTRUE(options$write) &&
      !(options$sets == "all" && length(seeds) == 3 && with_peers)) {
    stop("--write is for the whole protocol (all sets, 3 seeds, peers); ",
         "use --out FILE", call. = FALSE)
  }
  heading <- machine_lines(command_line("bench/evolving.R", args))
  stream_list <- chosen_streams(options$sets, seeds)
  methods <- c(lapply(configs, kelpvane_method), if (with_peers) peer_methods)
  results <- run(methods, stream_list, core_count(options), sklearn = with_peers)
  shown <- c(names(configs), if (with_peers) peer_names)
  lines <- report_lines(results, shown, stream_list, heading, length(seeds))
  output <- if (isTRUE(options$write)) "bench/evolving.md" else options$out
  if (!is.null(output)) writeLines(lines, output)
  writeLines(lines)
}
