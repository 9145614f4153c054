# Shapes whose clusters anyone can see, drawn afresh many times, and a
# stream whose units change: where a radius chosen once, or a grouping by
# fixed shares, shows its limits. No data set here is used to choose
# anything; every figure is over several draws.
#
# * Four simple shapes, 10 draws each (seeds 1 to 10), fed raw in the
#   order drawn: two moons and two rings (radii 0.5 and 1), noise sd 0.08,
#   20,000 points; four 2-D blobs on the corners of a unit square and five
#   5-D blobs on the unit vectors, sd 0.1, 20,000 points. Each
#   configuration runs as it is (its radius chosen from the first points)
#   and at a given radius, the shape's noise sd (the same call with
#   `radius` set, unless the configuration sets one itself). Score: the ARI
#   of predict() on all points; the share of draws with ARI >= 0.9.
# * Units change halfway: a 4-cluster stream of simulate_stream() (40,000
#   points, seeds 1 to 3) whose coordinates are multiplied, or divided, by
#   10 from point 20,001 on, scored by evaluate_stream() in windows of
#   1,000: the ARI of windows 1 to 20 after the change (median over the
#   seeds) and the worst from the fifth window on; warnings the model gave.
# * Many clusters: 36 (6 x 6) and 64 (8 x 8) clusters on a square lattice of
#   spacing 1, sd 0.1, 200 points each, 10 draws; share of draws with
#   ARI >= 0.95.
# * Unequal densities: three clusters of 2,000 points with sd 0.01, 0.03
#   and 0.1 at (0, 0), (0, 1) and (1, 0), 10 draws; share with ARI >= 0.95.
#
# Configurations come from bench/configs.R (`--add 'name=kelpvane(...)'`
# adds one, `--configs a,b` picks). Run from the package root:
#   Rscript bench/shapes.R --write      writes bench/shapes.md (a few minutes)
#   Rscript bench/shapes.R --draws 3    a quick look, printed only
# Other options: --cores N (at most 8, the default); --out FILE.
suppressPackageStartupMessages(library(kelpvane))
source("bench/protocol.R")

# ---- Shapes --------------------------------------------------------------

# Rows in a random order, as drawn.
shuffled <- function(s) {
  rows <- sample.int(length(s$label))
  list(x = s$x[rows, , drop = FALSE], label = s$label[rows])
}

from_frame <- function(d) list(x = as.matrix(d[c("x1", "x2")]), label = d$label)

simple_shapes <- list(
  "two moons" = list(radius = 0.08, draw = function(seed) {
    from_frame(two_moons(20000, sd = 0.08, seed = seed))
  }),
  "two rings" = list(radius = 0.08, draw = function(seed) {
    from_frame(rings(20000, radii = c(0.5, 1), sd = 0.08, seed = seed))
  }),
  "4 blobs, 2-D" = list(radius = 0.1, draw = function(seed) {
    set.seed(seed)
    shuffled(blobs(rbind(c(0, 0), c(1, 0), c(0, 1), c(1, 1)), 5000, 0.1))
  }),
  "5 blobs, 5-D" = list(radius = 0.1, draw = function(seed) {
    set.seed(seed)
    shuffled(blobs(diag(5), 4000, 0.1))
  })
)

crowded_shapes <- list(
  "36 on a lattice" = function(seed) {
    set.seed(seed)
    shuffled(lattice(6, 1, 200, 0.1))
  },
  "64 on a lattice" = function(seed) {
    set.seed(seed)
    shuffled(lattice(8, 1, 200, 0.1))
  },
  "unequal densities" = function(seed) {
    set.seed(seed)
    shuffled(blobs(rbind(c(0, 0), c(0, 1), c(1, 0)), 2000, c(0.01, 0.03, 0.1)))
  }
)

# The same configuration with `radius = r`, unless it sets a radius itself.
at_radius <- function(config, r) {
  env <- new.env(parent = environment(config))
  env$kelpvane <- function(..., radius = r) kelpvane::kelpvane(..., radius = radius)
  environment(config) <- env
  config
}

# ---- Jobs ----------------------------------------------------------------

fit_job <- function(block, shape, config_name, radius, config, draw, seed) {
  force(list(block, shape, config_name, radius, config, draw, seed))
  function() {
    s <- draw(seed)
    k <- length(unique(s$label))
    m <- config(k)
    update(m, s$x, progress = FALSE)
    labels <- predict(m, s$x)
    data.frame(block = block, shape = shape, config = config_name,
               radius = radius, seed = seed,
               ari = adjusted_rand_index(labels, s$label),
               groups = length(unique(stats::na.omit(labels))))
  }
}

units_job <- function(change, factor, config_name, config, seed) {
  force(list(change, factor, config_name, config, seed))
  function() {
    s <- simulate_stream(40000, k = 4, d = 2, seed = seed)
    x <- as.matrix(s[c("x1", "x2")])
    after <- 20001:40000
    x[after, ] <- x[after, ] * factor
    warnings <- character()
    result <- withCallingHandlers(
      evaluate_stream(config(4), x, labels = s$label, window = 1000),
      warning = function(w) {
        warnings <<- c(warnings, class(w)[1])
        invokeRestart("muffleWarning")
      })
    result <- as.data.frame(result)
    data.frame(change = change, config = config_name, seed = seed,
               window = seq_len(20), ari = result$ari[21:40],
               macro = result$macro_clusters[21:40],
               warnings = paste(unique(warnings), collapse = ", "))
  }
}

# ---- Tables --------------------------------------------------------------

fits_table <- function(fits, threshold) {
  keys <- unique(fits[c("shape", "config", "radius")])
  keys <- keys[order(match(keys$shape, unique(fits$shape))), ]
  rows <- lapply(seq_len(nrow(keys)), function(i) {
    r <- merge(fits, keys[i, ])
    data.frame(shape = keys$shape[i], configuration = keys$config[i],
               radius = keys$radius[i],
               draws = as.character(nrow(r)),
               share = fmt(mean(r$ari >= threshold)),
               median = fmt(stats::median(r$ari)), worst = fmt(min(r$ari)),
               macro = fmt(stats::median(r$groups), 0))
  })
  d <- do.call(rbind, rows)
  names(d) <- c("shape", "configuration", "radius", "draws",
                sprintf("share ARI ≥ %.2f", threshold), "median ARI",
                "worst ARI", "median macro-clusters")
  markdown_lines(d)
}

units_table <- function(units) {
  shown <- c(1:5, 10, 20)
  keys <- unique(units[c("change", "config")])
  keys <- keys[order(match(keys$change, unique(units$change))), ]
  rows <- lapply(seq_len(nrow(keys)), function(i) {
    r <- merge(units, keys[i, ])
    by_window <- vapply(shown, function(w) stats::median(r$ari[r$window == w]), 0)
    warned <- unique(unlist(strsplit(r$warnings, ", ", fixed = TRUE)))
    cells <- c(keys$change[i], keys$config[i], fmt(by_window),
               fmt(min(r$ari[r$window >= 5])),
               fmt(stats::median(r$macro[r$window == 20]), 0),
               if (length(warned) == 0) "none" else paste(warned, collapse = ", "))
    as.data.frame(t(cells))
  })
  d <- do.call(rbind, rows)
  names(d) <- c("change", "configuration", paste("window", shown),
                "worst from window 5", "macro-clusters at window 20",
                "warnings")
  markdown_lines(d)
}

if (sys.nframe() == 0) {
  args <- commandArgs(trailingOnly = TRUE)
  options <- read_options(args, c("configs", "add", "draws", "cores", "out"),
                          list(draws = "10"))
  configs <- chosen_configs(options)
  seeds <- seq_len(as.integer(options$draws))
  if (isTRUE(options$write) && length(seeds) != 10) {
    stop("--write is for 10 draws; use --out FILE", call. = FALSE)
  }
  fit_jobs <- list()
  units_jobs <- list()
  for (config_name in names(configs)) {
    config <- configs[[config_name]]
    for (seed in seeds) {
      for (shape in names(simple_shapes)) {
        s <- simple_shapes[[shape]]
        fit_jobs <- c(fit_jobs,
          fit_job("simple", shape, config_name, "chosen", config, s$draw, seed),
          fit_job("simple", shape, config_name, format(s$radius),
                  at_radius(config, s$radius), s$draw, seed))
      }
      for (shape in names(crowded_shapes)) {
        fit_jobs <- c(fit_jobs, fit_job("crowded", shape, config_name, "chosen",
                                        config, crowded_shapes[[shape]], seed))
      }
    }
    for (seed in 1:3) {
      units_jobs <- c(units_jobs, units_job("× 10", 10, config_name, config, seed),
                      units_job("÷ 10", 0.1, config_name, config, seed))
    }
  }
  heading <- machine_lines(command_line("bench/shapes.R", args))
  cores <- core_count(options)
  units <- run_jobs(units_jobs, cores)
  fits <- run_jobs(fit_jobs, cores)
  lines <- c(
    "# Shapes, changes of units, many clusters and unequal densities", "",
    heading, "",
    "What each block draws is in `bench/shapes.R`'s header. Radius \"chosen\": the",
    "model's own rule; a number: given as `radius`.", "",
    "## Four simple shapes", "",
    "Goal: ARI ≥ 0.9 on at least 95% of draws, chosen and given radius.", "",
    fits_table(fits[fits$block == "simple", ], 0.9), "",
    "## Units multiplied or divided by 10 halfway", "",
    paste("ARI per window of 1,000 after the change, median over 3 seeds.",
          "Goal: ≥ 0.9 from the fifth window."), "",
    units_table(units), "",
    "## Many clusters and unequal densities", "",
    "Goal: ARI ≥ 0.95 without k.", "",
    fits_table(fits[fits$block == "crowded", ], 0.95), "")
  output <- if (isTRUE(options$write)) "bench/shapes.md" else options$out
  if (!is.null(output)) writeLines(lines, output)
  writeLines(lines)
}
