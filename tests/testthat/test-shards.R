# Real worker processes are slow to start under valgrind, and what they run
# is the code the other tests check in this process.
skip_if_not_installed("future")
skip_under_valgrind("worker processes under valgrind")

shard_stream <- function() {
  s <- round(simulate_stream(n = 3000, k = 3, drift = 0.0005, seed = 8)[, 1:2], 6)
  s$t <- seq_len(nrow(s))
  s
}

test_that("shards fitted on worker processes merge to the shards fitted here, bit for bit", {
  s <- shard_stream()
  key <- rep(1:3, length.out = nrow(s))
  path <- tempfile(fileext = ".csv")
  write.csv(s[key == 2, ], path, row.names = FALSE)
  third <- s[key == 3, ]
  partitions <- list(a = s[key == 1, ], b = path,
                     c = function(m) update(m, third, time = "t"))
  model <- kelpvane(radius = 0.05, lambda = 0.002, gap = 100)

  here <- lapply(split(s, key), function(part) {
    m <- copy_model(model)
    update(m, part, time = "t")
    m
  })
  expected <- snapshot_of(do.call(merge, unname(here)))

  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  merged <- fit_shards(partitions, model, time = "t", chunk_size = 400)
  expect_identical(snapshot_of(merged), expected)
  expect_identical(model$seen, 0)
  expect_identical(unique(attr(merged, "merged_ids")$shard), 1:3)

  future::plan(future::sequential)
  expect_identical(snapshot_of(fit_shards(partitions, model, time = "t")), expected)

  # A PSOCK cluster's workers start with base packages only.
  cluster <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  future::plan(future::cluster, workers = cluster)
  expect_identical(snapshot_of(fit_shards(partitions, model, time = "t")), expected)
})

test_that("scaled shards share the scale given to the model", {
  s <- shard_stream()
  s$x1 <- s$x1 * 1e4
  key <- rep(1:4, length.out = nrow(s))
  model <- kelpvane(radius = 0.1, lambda = 0.002, gap = 100, scale = s[sample(nrow(s), 500), 1:2])
  merged <- fit_shards(split(s, key), model, time = "t", columns = c("x1", "x2"))
  expect_identical(unname(merged$spread), model$spread)
  expect_identical(merged$seen, 3000)
  expect_error(fit_shards(split(s, key), kelpvane(radius = 0.1, scale = TRUE)),
               "scale", class = "kelpvane_merge_scale_unknown")
})

test_that("failed and killed workers are named, and the shards that arrived are kept", {
  s <- shard_stream()
  # A worker of its own for each partition: a partition sent to a worker
  # after it died would fail too, whatever the order.
  old <- future::plan(future::multisession, workers = 4)
  on.exit(future::plan(old), add = TRUE)
  partitions <- list(
    fine = s[1:500, 1:2],
    broken = function(m) stop("no such table: events"),
    also_fine = s[501:1000, 1:2],
    killed = function(m) tools::pskill(Sys.getpid())
  )
  model <- kelpvane(radius = 0.05, lambda = 0)
  e <- expect_error(fit_shards(partitions, model), class = "kelpvane_shards_failed")
  expect_match(conditionMessage(e), '2 of 4 partitions failed: "broken" and "killed"', fixed = TRUE)
  expect_match(conditionMessage(e), "no such table: events", fixed = TRUE)
  expect_named(e$failures, c("broken", "killed"))
  expect_s3_class(e$failures$killed, "FutureError")
  expect_named(e$shards, c("fine", "also_fine"))
  alone <- kelpvane(radius = 0.05, lambda = 0)
  update(alone, s[1:500, 1:2])
  expect_identical(snapshot_of(e$shards$fine), snapshot_of(alone))
})

test_that("fit_shards() refuses partitions and models it cannot use", {
  fed <- kelpvane(radius = 0.1)
  update(fed, matrix(runif(10), 5))
  expect_error(fit_shards(data.frame(x = 1), kelpvane(radius = 0.1)),
               "must be a list", class = "kelpvane_bad_argument")
  expect_error(fit_shards(list(), kelpvane(radius = 0.1)),
               "must be a list", class = "kelpvane_bad_argument")
  expect_error(fit_shards(list(matrix(1)), fed), "new model with no points",
               class = "kelpvane_bad_argument")
  expect_error(fit_shards(list(matrix(1)), kelpvane()), "still choosing its radius",
               class = "kelpvane_merge_radius_unknown")
})
