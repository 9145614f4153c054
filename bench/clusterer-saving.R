# What keeping a model saveable costs: every update() ends by reading the
# centers and relations into the model's plain copies and rebuilding the
# index from them, as a reloaded model does. Measured with about 1,000 live
# centers in 2-D, for update() calls of 1, 100 and 10,000 rows, and for the
# first update() after readRDS(), which rebuilds both native states.
# Run: Rscript bench/clusterer-saving.R
library(kelpvane)

set.seed(42)
radius <- 0.022
m <- kelpvane(radius = radius, lambda = 1e-5, gap = 1e4)
update(m, matrix(runif(6e5), ncol = 2), progress = FALSE)
finish <- get("finish", asNamespace("kelpvane"))

per_call <- function(rows, calls) {
  batches <- lapply(seq_len(calls), function(i) matrix(runif(2 * rows), ncol = 2))
  seconds <- system.time(for (b in batches) update(m, b, progress = FALSE))
  1e6 * seconds[["elapsed"]] / calls
}
finish_us <- 1e6 * system.time(for (i in 1:200) finish(m))[["elapsed"]] / 200

file <- tempfile(fileext = ".rds")
saveRDS(m, file)
reload_us <- median(replicate(20, {
  back <- readRDS(file)
  1e6 * system.time(update(back, matrix(runif(2), 1), progress = FALSE))[["elapsed"]]
}))

results <- data.frame(
  measure = c("update() of 1 row, per call", "update() of 100 rows, per call",
              "update() of 10,000 rows, per call",
              "final copy and rebuild alone, per call",
              "first update() of 1 row after readRDS()"),
  microseconds = signif(c(per_call(1, 500), per_call(100, 100),
                          per_call(1e4, 5), finish_us, reload_us), 3)
)
cat(sprintf("%d live micro-clusters, %d relations\n", length(m$weights),
            nrow(m$relations)))
print(results, row.names = FALSE)
