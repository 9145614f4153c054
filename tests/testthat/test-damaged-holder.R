# A saved model whose native part R cannot even rebuild (its class or package
# name damaged, so that readRDS() warns and gives a zero-length stand-in) is
# still a damaged model: every use refuses it as corrupt.
test_that("a model whose native part did not reload is refused as corrupt", {
  m <- kelpvane(radius = 0.1)
  update(m, matrix(c(0, 0.05, 1, 0, 0.05, 1), ncol = 2))
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(m, file, compress = FALSE)
  bytes <- readBin(file, "raw", file.size(file))
  # The native part is saved under its class name, then its package's.
  class_at <- grepRaw("kelpvane_model", bytes, fixed = TRUE)
  package_at <- grepRaw("kelpvane", bytes, fixed = TRUE, offset = class_at + 1)
  expect_length(c(class_at, package_at), 2)
  targets <- c(class = class_at, package = package_at)
  uses <- list(
    print = function(x) utils::capture.output(print(x)),
    summary = summary,
    predict = function(x) predict(x, matrix(0, 1, 2)),
    update = function(x) update(x, matrix(0, 1, 2)),
    micro_clusters = micro_clusters
  )
  for (name in names(targets)) {
    damaged <- bytes
    damaged[targets[[name]] + 1] <- as.raw(0x5f)
    writeBin(damaged, file)
    back <- suppressWarnings(readRDS(file))
    for (use in names(uses)) {
      expect_error(uses[[use]](back), class = "kelpvane_corrupt_model",
                   info = paste(name, use))
    }
  }
})
