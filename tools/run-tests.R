# Runs the test suite against the installed package; the last line printed is
# the totals, "N passed, N failed". Exits non-zero when any test fails.
library(testthat)

results <- as.data.frame(test_dir(
  "tests/testthat",
  package = "kelpvane",
  load_package = "installed",
  reporter = "summary",
  stop_on_failure = FALSE
))
passed <- sum(results$passed)
failed <- sum(results$failed) + sum(results$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
