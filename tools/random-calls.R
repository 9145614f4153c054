# Makes at least 100,000 random calls of the native entry points on a few
# handles, then checks every handle against a plain-R model of what the
# successful calls did. Fails when R sees a fault; a crash fails it too.
# Usage: Rscript tools/random-calls.R [calls [seed]]
library(kelpvane)
source("tests/testthat/helper-native.R")
source("tests/testthat/helper-clusterer.R")
source("tests/testthat/helper-random-calls.R")

args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args) >= 1) as.numeric(args[1]) else 100000
seed <- if (length(args) >= 2) as.integer(args[2]) else 20261222L
cat(sprintf("random calls: seed %d, %d calls\n", seed, calls))

run <- random_calls(calls, seed, seconds = 1200)
counts <- unlist(run$counts)
outcomes <- do.call(rbind, strsplit(names(counts), " "))
print(xtabs(counts ~ outcomes[, 1] + outcomes[, 2], data.frame(counts)),
      zero.print = "0")
for (text in head(run$faults, 30)) cat("FAULT:", text, "\n")
cat(sprintf("random calls: %d calls in %.0f s, seed %d, %d faults\n",
            run$calls, run$seconds, seed, length(run$faults)))
quit(status = if (length(run$faults) > 0) 1 else 0)
