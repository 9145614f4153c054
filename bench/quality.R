# Clustering quality on labelled real data sets shipped inside packages and
# on simulated streams, beside batch and streaming peers on the same rows.
#
# Real sets: every column z-scored (constant ones dropped), at most 10,000
# rows drawn at random, fed in a fixed random order; the score is the
# adjusted Rand index (ARI) of predict() on all rows, NA counting as one
# group. Simulated streams are fed in time order and scored on their last
# 20% (the clusters drift), noise points counting as one group.
#
# Methods: kelpvane with its defaults (the radius chosen from the first
# points) and given the true k; k-means given k (nstart 10); Mclust given k
# and by BIC; DBSCAN with eps at the knee of the 4-NN distances; HDBSCAN
# (minPts 8); mini-batch k-means given k (ClusterR). Time is microseconds per
# point (fit plus predict for kelpvane).
#
# Run from the package root: Rscript bench/quality.R [output.md]
# Packages it needs beyond kelpvane's own: see bench/setup-quality.
suppressPackageStartupMessages({
  library(kelpvane)
  library(mclust)
})

max_rows <- 10000

# Each set: a numeric matrix `x` and labels `label`.
labelled <- function(x, label) {
  x <- as.matrix(x)
  storage.mode(x) <- "double"
  keep <- stats::complete.cases(x) & !is.na(label)
  list(x = x[keep, , drop = FALSE], label = as.integer(factor(label[keep])))
}

from_package <- function(name, package) {
  if (!requireNamespace(package, quietly = TRUE)) return(NULL)
  e <- new.env()
  utils::data(list = name, package = package, envir = e)
  e[[name]]
}

numeric_columns <- function(d) {
  d[vapply(d, function(v) is.numeric(v) || is.factor(v), TRUE)]
}

real_sets <- function() {
  sets <- list()
  add <- function(name, make) {
    set <- tryCatch(make(), error = function(e) NULL)
    if (!is.null(set)) sets[[name]] <<- set
  }
  add("iris", function() labelled(iris[, 1:4], iris$Species))
  add("wine", function() {
    d <- from_package("wine", "gclus")
    labelled(d[, -1], d$Class)
  })
  add("penguins", function() {
    d <- from_package("penguins", "palmerpenguins")
    labelled(d[, c("bill_length_mm", "bill_depth_mm", "flipper_length_mm",
                   "body_mass_g")], d$species)
  })
  add("crabs", function() {
    d <- from_package("crabs", "MASS")
    labelled(d[, 4:8], paste(d$sp, d$sex))
  })
  add("banknote", function() {
    d <- from_package("banknote", "mclust")
    labelled(d[, -1], d$Status)
  })
  add("thyroid", function() {
    d <- from_package("thyroid", "mclust")
    labelled(d[, -1], d$Diagnosis)
  })
  add("wdbc", function() {
    d <- from_package("wdbc", "mclust")
    labelled(d[, -(1:2)], d$Diagnosis)
  })
  add("diabetes", function() {
    d <- from_package("diabetes", "mclust")
    labelled(d[, -1], d$class)
  })
  add("BreastCancer", function() {
    d <- from_package("BreastCancer", "mlbench")
    labelled(sapply(d[, 2:10], function(v) as.numeric(as.character(v))), d$Class)
  })
  add("Glass", function() {
    d <- from_package("Glass", "mlbench")
    labelled(d[, 1:9], d$Type)
  })
  add("Vehicle", function() {
    d <- from_package("Vehicle", "mlbench")
    labelled(d[, 1:18], d$Class)
  })
  add("Vowel", function() {
    d <- from_package("Vowel", "mlbench")
    labelled(d[, 2:10], d$Class)
  })
  add("Sonar", function() {
    d <- from_package("Sonar", "mlbench")
    labelled(d[, 1:60], d$Class)
  })
  add("Pima", function() {
    d <- from_package("PimaIndiansDiabetes", "mlbench")
    labelled(d[, 1:8], d$diabetes)
  })
  add("Ionosphere", function() {
    d <- from_package("Ionosphere", "mlbench")
    labelled(d[, 3:34], d$Class)
  })
  add("Satellite", function() {
    d <- from_package("Satellite", "mlbench")
    labelled(d[, 1:36], d$classes)
  })
  add("Shuttle", function() {
    d <- from_package("Shuttle", "mlbench")
    labelled(d[, 1:9], d$Class)
  })
  add("Letter", function() {
    d <- from_package("LetterRecognition", "mlbench")
    labelled(d[, -1], d$lettr)
  })
  for (name in c("Atom", "Chainlink", "EngyTime", "GolfBall", "Hepta",
                 "Lsun3D", "Target", "Tetra", "TwoDiamonds", "WingNut")) {
    local({
      shape <- name
      add(shape, function() {
        d <- from_package(shape, "FCPS")
        labelled(d$Data, d$Cls)
      })
    })
  }
  sets
}

two_moons <- function(n, sd = 0.05, seed) {
  set.seed(seed)
  label <- sample.int(2, n, replace = TRUE)
  theta <- stats::runif(n, 0, pi)
  data.frame(
    x1 = ifelse(label == 1, cos(theta), 1 - cos(theta)) + stats::rnorm(n, sd = sd),
    x2 = ifelse(label == 1, sin(theta), 0.5 - sin(theta)) + stats::rnorm(n, sd = sd),
    label = label
  )
}

rings <- function(n, sd = 0.05, seed) {
  set.seed(seed)
  label <- sample.int(2, n, replace = TRUE)
  theta <- stats::runif(n, 0, 2 * pi)
  r <- ifelse(label == 1, 0.5, 1)
  data.frame(x1 = r * cos(theta) + stats::rnorm(n, sd = sd),
             x2 = r * sin(theta) + stats::rnorm(n, sd = sd),
             label = label)
}

simulated_sets <- function(n = 20000) {
  streams <- list(
    "sim: d = 2" = simulate_stream(n, k = 4, d = 2, seed = 1),
    "sim: d = 5, k = 5" = simulate_stream(n, k = 5, d = 5, seed = 2),
    "sim: d = 10, k = 8" = simulate_stream(n, k = 8, d = 10, seed = 6),
    "sim: README (drift, 5% noise)" =
      simulate_stream(n, k = 4, d = 2, drift = 0.001, noise = 0.05, seed = 1),
    "sim: d = 5, drift, 10% noise" =
      simulate_stream(n, k = 4, d = 5, drift = 0.001, noise = 0.1, seed = 7),
    "sim: two moons" = two_moons(n, seed = 4),
    "sim: concentric rings" = rings(n, seed = 5)
  )
  lapply(streams, function(s) {
    list(x = as.matrix(s[, setdiff(names(s), "label")]), label = s$label,
         scored = seq(floor(0.8 * n) + 1, n), stream = TRUE)
  })
}

prepare <- function(set, seed = 1) {
  if (isTRUE(set$stream)) return(set)
  set.seed(seed)
  rows <- sample.int(nrow(set$x), min(nrow(set$x), max_rows))
  x <- set$x[rows, , drop = FALSE]
  x <- x[, apply(x, 2, stats::sd) > 0, drop = FALSE]
  list(x = scale(x), label = set$label[rows], scored = seq_along(rows))
}

# Labels of all rows from a kelpvane model fed `x` in order; without a given
# radius the model chooses its own from its first points.
kelpvane_labels <- function(x, scored, ...) {
  m <- kelpvane(...)
  update(m, x, progress = FALSE)
  predict(m, x[scored, , drop = FALSE])
}

knee_eps <- function(x, k = 4) {
  d <- sort(dbscan::kNNdist(x, k))
  # The point farthest from the chord of the sorted distances.
  i <- seq_along(d)
  chord <- (d[length(d)] - d[1]) / (length(d) - 1)
  d[which.max(chord * (i - 1) + d[1] - d)]
}

peers <- function(x, k, scored) {
  out <- list(
    "k-means" = function() {
      set.seed(1)
      suppressWarnings(stats::kmeans(x, k, nstart = 10, iter.max = 100))$cluster
    },
    "Mclust k" = function() mclust::Mclust(x, G = k, verbose = FALSE)$classification,
    "Mclust BIC" = function() mclust::Mclust(x, verbose = FALSE)$classification,
    "DBSCAN" = function() {
      cl <- dbscan::dbscan(x, eps = knee_eps(x), minPts = 5)$cluster
      ifelse(cl == 0, NA, cl)
    },
    "HDBSCAN" = function() {
      cl <- dbscan::hdbscan(x, minPts = 8)$cluster
      ifelse(cl == 0, NA, cl)
    }
  )
  if (requireNamespace("ClusterR", quietly = TRUE)) {
    out[["mini-batch k-means"]] <- function() {
      fit <- ClusterR::MiniBatchKmeans(x, clusters = k, batch_size = 100,
                                       num_init = 5, seed = 1)
      as.vector(predict(fit, x))
    }
  }
  lapply(out, function(f) function() f()[scored])
}

score_set <- function(set, kelpvane_variants, with_peers = TRUE) {
  set <- prepare(set)
  k <- length(unique(stats::na.omit(set$label)))
  truth <- set$label[set$scored]
  methods <- c(
    lapply(kelpvane_variants, function(args) {
      args <- lapply(args, function(a) if (identical(a, "true k")) k else a)
      function() do.call(kelpvane_labels, c(list(set$x, set$scored), args))
    }),
    if (with_peers) peers(set$x, k, set$scored)
  )
  rows <- lapply(names(methods), function(name) {
    seconds <- system.time(
      labels <- tryCatch(methods[[name]](), error = function(e) NULL)
    )[["elapsed"]]
    data.frame(method = name,
               ari = if (is.null(labels)) NA else adjusted_rand_index(labels, truth),
               na = if (is.null(labels)) NA else mean(is.na(labels)),
               us = 1e6 * seconds / nrow(set$x))
  })
  cbind(n = nrow(set$x), d = ncol(set$x), k = k, do.call(rbind, rows))
}

default_variants <- list(
  "kelpvane" = list(),
  "kelpvane k" = list(k = "true k")
)

run <- function(variants = default_variants, sets = c(real_sets(), simulated_sets()),
                cores = 3, with_peers = TRUE) {
  scores <- parallel::mclapply(sets, score_set, kelpvane_variants = variants,
                               with_peers = with_peers,
                               mc.cores = cores, mc.preschedule = FALSE)
  do.call(rbind, Map(function(name, s) cbind(set = name, s), names(sets), scores))
}

markdown_table <- function(results) {
  ari <- stats::reshape(results[c("set", "n", "d", "k", "method", "ari")],
                        idvar = c("set", "n", "d", "k"), timevar = "method",
                        direction = "wide")
  names(ari) <- sub("^ari\\.", "", names(ari))
  methods <- unique(results$method)
  real <- !startsWith(ari$set, "sim:")
  means <- colMeans(ari[real, methods], na.rm = TRUE)
  time <- tapply(results$us, results$method, stats::median)[methods]
  unlabelled <- tapply(results$na, results$method, mean)[methods]
  fmt <- function(v, digits = 2) formatC(v, format = "f", digits = digits)
  line <- function(cells) paste0("| ", paste(cells, collapse = " | "), " |")
  c(line(c("set", "n", "d", "k", methods)),
    line(rep("---", 4 + length(methods))),
    apply(ari, 1, function(r) line(c(r[1:4], fmt(as.numeric(r[methods]))))),
    line(c(sprintf("**mean over %d real sets**", sum(real)), "", "", "",
           fmt(means))),
    line(c("share of rows NA (mean)", "", "", "", fmt(unlabelled))),
    line(c("median µs per point", "", "", "", fmt(time, 1))))
}

if (sys.nframe() == 0) {
  args <- commandArgs(trailingOnly = TRUE)
  output <- if (length(args) > 0) args[1] else "bench/quality.md"
  results <- run()
  table <- markdown_table(results)
  writeLines(table, output)
  writeLines(table)
}
