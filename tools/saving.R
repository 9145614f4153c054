# Saving loses nothing: a model fed a stream in batches is saved with saveRDS()
# and read back after every batch (the batch ends fall at random points), and
# must come back identical to the one saved: its snapshot, its
# micro-clusters, macro-clusters and predictions. The reloaded copy goes on
# with the stream; a model fed the same batches but never saved, and one fed
# the whole stream in one call, must end exactly the same.
# Usage: Rscript tools/saving.R [seed]
library(kelpvane)

args <- commandArgs(trailingOnly = TRUE)
seed <- if (length(args) >= 1) as.integer(args[1]) else 20261222L
set.seed(seed)
cat(sprintf("saving and reloading: seed %d\n", seed))

n <- 30000
stream <- simulate_stream(n = n, k = 4, d = 2, drift = 0.001, noise = 0.05,
                          seed = seed)
points <- as.matrix(stream[, 1:2])
ends <- sort(sample(2:(n - 1), 25))
batches <- split(seq_len(n), findInterval(seq_len(n) - 1, ends))
grid <- as.matrix(expand.grid(x1 = seq(-0.2, 1.2, by = 0.02),
                              x2 = seq(-0.2, 1.2, by = 0.02)))
settings <- list(radius = 0.05, lambda = 0.002, gap = 300, min_weight = 3)

faults <- character()
fault <- function(...) faults <<- c(faults, sprintf(...))

# Everything a model holds: the snapshot its native model saves as.
state <- function(m) {
  holder <- getFromNamespace("holder_of", "kelpvane")(m)
  .Call("ModelSnapshot", holder, PACKAGE = "kelpvane")
}

# What the model has learnt: its state but for the macro-cluster numbers its
# readings remember, which only the checked models are read for.
learnt <- function(m) {
  all <- state(m)
  all[setdiff(names(all), c("labels", "next_label"))]
}

check_reloaded <- function(back, m, where) {
  if (!identical(state(back), state(m))) fault("%s: the reloaded state differs", where)
  if (!identical(micro_clusters(back), micro_clusters(m))) {
    fault("%s: the reloaded micro-clusters differ", where)
  }
  if (!identical(macro_clusters(back), macro_clusters(m))) {
    fault("%s: the reloaded macro-clusters differ", where)
  }
  if (!identical(predict(back, grid), predict(m, grid))) {
    fault("%s: the reloaded model predicts differently", where)
  }
}

started <- Sys.time()
never_saved <- do.call(kelpvane, settings)
model <- do.call(kelpvane, settings)
file <- tempfile(fileext = ".rds")
for (b in seq_along(batches)) {
  rows <- batches[[b]]
  update(never_saved, points[rows, , drop = FALSE], progress = FALSE)
  update(model, points[rows, , drop = FALSE], progress = FALSE)
  where <- sprintf("saved after point %d", max(rows))
  saveRDS(model, file)
  back <- readRDS(file)
  check_reloaded(back, model, where)
  model <- back
}
unlink(file)

last <- points[seq(0.8 * n + 1, n), ]
ari <- adjusted_rand_index(predict(model, last), predict(never_saved, last))
cat(sprintf("  %d saves; final model: %d micro-clusters, %d macro-clusters\n",
            length(batches), nrow(micro_clusters(model)),
            max(c(0, macro_clusters(model)$macro))))
cat(sprintf("  adjusted Rand index against the never-saved model: %.6f\n", ari))
if (ari != 1 || !identical(learnt(model), learnt(never_saved))) {
  fault("the reloaded model ends with another clustering than the never-saved one")
}
whole <- do.call(kelpvane, settings)
update(whole, points, progress = FALSE)
if (!identical(learnt(model), learnt(whole))) {
  fault("the model fed in batches differs from the one fed the stream in one call")
}

for (text in faults) cat("FAULT:", text, "\n")
cat(sprintf("saving and reloading: %d saves in %.0f s, seed %d, %d faults\n",
            length(batches),
            as.numeric(difftime(Sys.time(), started, units = "secs")), seed,
            length(faults)))
quit(status = if (length(faults) > 0) 1 else 0)
