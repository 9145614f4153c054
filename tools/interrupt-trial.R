# One interrupt trial: a long update() is stopped at a random moment, by a
# time limit or by a SIGINT from a child process, while a calling handler
# saves the model. Afterwards the model must have seen some k points, equal
# the model of the first k points fed in one call, say k in a condition, and
# both it and its saved copy must carry on with the rest of the stream to the
# model of the whole stream in one call.
# Usage: Rscript tools/interrupt-trial.R seed
# Exits with status 1 on any divergence (listed), 0 otherwise.
library(kelpvane)

seed <- as.integer(commandArgs(trailingOnly = TRUE)[1])
set.seed(seed)

settings <- list(
  list(radius = 0.05, lambda = 0.01, gap = 50, min_weight = 2, alpha = 0.1),
  list(radius = 0.05, lambda = 1, gap = 1, min_weight = 2, alpha = 0),
  # At lambda = 64 a point does 64 halvings, each a pass over the relations;
  # sweeps every 50 points keep those few.
  list(radius = 0.05, lambda = 64, gap = 50, min_weight = 2, alpha = 0.1),
  list(radius = 0.03, lambda = 0.001, gap = 1000, min_weight = 5, alpha = 0.1),
  list(radius = 0.1, lambda = 0, gap = 1000, min_weight = 5, alpha = 0.1)
)[[sample.int(5, 1)]]
n <- 1.6e6
d <- sample(c(1, 2, 5), 1)
settings$radius <- settings$radius * sqrt(d / 2)   # as many centers in any d
means <- matrix(stats::runif(5 * d), 5, d)
points <- means[sample.int(5, n, replace = TRUE), , drop = FALSE] +
  matrix(stats::rnorm(n * d, sd = 0.05), n, d)
how <- sample(c("time limit", "SIGINT"), 1)

model_of <- function(rows) {
  m <- do.call(kelpvane, settings)
  update(m, points[rows, , drop = FALSE], progress = FALSE)
  m
}
state <- function(m) {
  s <- kelpvane:::micro_state(m)
  list(id = as.double(s$id), centers = unname(s$centers),
       weight = s$weight, relations = lapply(s$relations, as.double))
}

full_time <- system.time(whole <- model_of(seq_len(n)))[["elapsed"]]
delay <- stats::runif(1, 0.05, 0.95) * full_time

m <- do.call(kelpvane, settings)
file <- tempfile(fileext = ".rds")
messages <- character()
saved <- FALSE
record <- function(condition) {
  messages <<- c(messages, paste(conditionMessage(condition), collapse = " "))
  if (!saved && inherits(condition, c("interrupt", "error"))) {
    saveRDS(m, file)
    saved <<- TRUE
  }
  if (inherits(condition, "message")) invokeRestart("muffleMessage")
}
if (how == "time limit") {
  stop_later <- function() setTimeLimit(elapsed = delay, transient = TRUE)
} else {
  # A subshell, since system() waits for all that comes before its "&".
  stop_later <- function() {
    system(sprintf("(sleep %.3f; kill -INT %d)", delay, Sys.getpid()), wait = FALSE)
  }
}
invisible(tryCatch(
  withCallingHandlers(
    {
      stop_later()
      update(m, points, progress = FALSE)
      # Not stopped in time: let the stop land here instead (Sys.sleep()
      # does not see time limits).
      until <- Sys.time() + delay + 1
      while (Sys.time() < until) NULL
    },
    condition = record
  ),
  interrupt = function(i) NULL,
  error = function(e) NULL
))
setTimeLimit()

faults <- character()
fault <- function(...) faults <<- c(faults, sprintf(...))
k <- summary(m)$seen
# A time limit may land only after update() has returned; then this trial
# stopped nothing, which is no fault.
if (!saved && k < n) fault("update() stopped with no condition for a handler")
if (k > 0 && k < n && !any(grepl(sprintf("\\b%d\\b", k), gsub(",", "", messages)))) {
  fault("no condition said that %d rows were absorbed (they said: %s)", k,
        paste(messages[nzchar(messages)], collapse = " / "))
}
if (!identical(state(m), state(model_of(seq_len(k))))) {
  fault("the stopped model differs from the model of its first %d points", k)
}
if (saved) {
  back <- tryCatch(readRDS(file), error = function(e) {
    fault("the save made while stopping does not read back: %s", conditionMessage(e))
    NULL
  })
  if (!is.null(back)) {
    j <- summary(back)$seen
    if (!identical(state(back), state(model_of(seq_len(j))))) {
      fault("the saved model differs from the model of its first %d points", j)
    }
    update(back, points[seq_len(n) > j, , drop = FALSE], progress = FALSE)
    if (!identical(state(back), state(whole))) {
      fault("the saved model, fed the rest, differs from the whole stream's")
    }
  }
}
update(m, points[seq_len(n) > k, , drop = FALSE], progress = FALSE)
if (!identical(state(m), state(whole))) {
  fault("the stopped model, fed the rest, differs from the whole stream's")
}

cat(sprintf("trial %d: %s after %.2f s of %.2f, d = %d, lambda = %g, gap = %g: stopped at %s of %s rows, %s\n",
            seed, how, delay, full_time, d, settings$lambda, settings$gap,
            format(k, big.mark = ",", scientific = FALSE),
            format(n, big.mark = ",", scientific = FALSE),
            if (length(faults) == 0) "ok" else paste(faults, collapse = "; ")))
quit(status = if (length(faults) > 0) 1 else 0)
