# Runs the test suite against the installed package; the last line printed is
# the totals, "N passed, N failed". Exits non-zero when any test fails.
# Usage: Rscript tools/run-tests.R [name ...]   (only tests/testthat/test-<name>.R)
library(testthat)

chosen <- commandArgs(trailingOnly = TRUE)
filter <- if (length(chosen) > 0) paste0("^(", paste(chosen, collapse = "|"), ")$")
results <- as.data.frame(test_dir(
  "tests/testthat",
  filter = filter,
  package = "kelpvane",
  load_package = "installed",
  reporter = "summary",
  stop_on_failure = FALSE
))
passed <- sum(results$passed)
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
