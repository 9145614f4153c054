# What bench/quality.R and bench/shapes.R share: their command line, the
# configurations it picks from bench/configs.R and the simulated shapes; the
# heads and tables of their reports are bench/report.R's. Sourced from the
# package root.
source("bench/configs.R")
source("bench/report.R")

`%||%` <- function(a, b) if (is.null(a)) b else a

# Options as `--name value`, `--name=value` or a bare `--flag`. `values`
# names the options that take a value (`add` may be given several times),
# `defaults` gives their values when absent; every other option is a flag.
read_options <- function(args, values, defaults = list()) {
  options <- defaults
  added <- character()
  i <- 1
  while (i <= length(args)) {
    arg <- args[i]
    if (!startsWith(arg, "--")) stop("Unexpected argument: ", arg, call. = FALSE)
    name <- sub("^--", "", sub("=.*$", "", arg))
    if (name %in% values) {
      if (grepl("=", arg, fixed = TRUE)) {
        value <- sub("^[^=]*=", "", arg)
      } else {
        i <- i + 1
        if (i > length(args)) stop("--", name, " needs a value", call. = FALSE)
        value <- args[i]
      }
      if (name == "add") added <- c(added, value) else options[[name]] <- value
    } else {
      options[[name]] <- TRUE
    }
    i <- i + 1
  }
  options$add <- added
  options
}

# The configurations asked for: bench/configs.R's (or `configs`), plus each
# `--add 'name=kelpvane(...)'`, narrowed to `--configs a,b` when given.
chosen_configs <- function(options, configs = kelpvane_configs) {
  for (added in options$add) {
    name <- trimws(sub("=.*$", "", added))
    call <- sub("^[^=]*=", "", added)
    configs[[name]] <- eval(parse(text = paste("function(k)", call)),
                            envir = globalenv())
  }
  if (!is.null(options$configs)) {
    wanted <- strsplit(options$configs, ",", fixed = TRUE)[[1]]
    unknown <- setdiff(wanted, names(configs))
    if (length(unknown) > 0) {
      stop("Unknown configuration: ", paste(unknown, collapse = ", "),
           "; known: ", paste(names(configs), collapse = ", "), call. = FALSE)
    }
    configs <- configs[wanted]
  }
  configs
}

# At most 8 cores, fewer on a smaller machine (others share it).
core_count <- function(options) {
  wanted <- if (is.null(options$cores)) 8 else as.integer(options$cores)
  max(1L, min(wanted, 8L, parallel::detectCores()))
}

# Runs each job (a function of no argument returning a data frame) in a
# forked process, the longest first when they come sorted so.
run_jobs <- function(jobs, cores) {
  out <- parallel::mclapply(jobs, function(job) job(), mc.cores = cores,
                            mc.preschedule = FALSE)
  failed <- vapply(out, function(o) !is.data.frame(o), TRUE)
  if (any(failed)) {
    stop("Jobs failed: ", paste(unique(vapply(out[failed], function(o)
      paste(as.character(o), collapse = " "), "")), collapse = "; "), call. = FALSE)
  }
  do.call(rbind, out)
}

fmt <- function(v, digits = 2) {
  ifelse(is.na(v), "—", formatC(v, format = "f", digits = digits))
}

# ---- Simulated shapes ----------------------------------------------------

# Gaussian clusters of `sizes` points around the rows of `centers`, each
# with its own sd.
blobs <- function(centers, sizes, sd) {
  label <- rep(seq_len(nrow(centers)), sizes)
  sd <- rep_len(sd, nrow(centers))[label]
  x <- centers[label, , drop = FALSE] +
    sd * matrix(stats::rnorm(length(label) * ncol(centers)), ncol = ncol(centers))
  list(x = x, label = label)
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

rings <- function(n, radii = c(0.5, 1), sd = 0.05, seed) {
  set.seed(seed)
  label <- sample.int(length(radii), n, replace = TRUE)
  theta <- stats::runif(n, 0, 2 * pi)
  r <- radii[label]
  data.frame(x1 = r * cos(theta) + stats::rnorm(n, sd = sd),
             x2 = r * sin(theta) + stats::rnorm(n, sd = sd),
             label = label)
}

lattice <- function(side, spacing, per_cluster, sd) {
  at <- (seq_len(side) - 1) * spacing
  blobs(as.matrix(expand.grid(at, at)), per_cluster, sd)
}
