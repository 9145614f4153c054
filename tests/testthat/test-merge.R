# Three clusters far apart, one shard per cluster: no micro-cluster is shared
# between keys, so the merge of the shards must be the whole stream's model.
keyed_stream <- function() {
  s <- simulate_stream(n = 3000, k = 3, drift = 0.0005, seed = 5)
  s$x1 <- s$x1 + 10 * as.integer(s$label)
  s$t <- seq_len(nrow(s))
  s
}

shard_models <- function(s, keys, ..., time = FALSE) {
  lapply(split(s, keys), function(part) {
    m <- kelpvane(radius = 0.05, ...)
    update(m, part[, c("x1", "x2")], time = if (time) part$t)
    m
  })
}

by_position <- function(state) {
  order(state$centers[, 1], state$centers[, 2])
}

expect_same_model <- function(merged, whole) {
  a <- micro_state(whole)
  b <- micro_state(merged)
  ia <- by_position(a)
  ib <- by_position(b)
  expect_equal(unname(b$centers[ib, ]), unname(a$centers[ia, ]), tolerance = 1e-12)
  expect_equal(b$weight[ib], a$weight[ia], tolerance = 1e-12)
  expect_equal(b$recent_weight[ib], a$recent_weight[ia], tolerance = 1e-12)
  # Relations by the pairs of centers they join.
  pairs <- function(state, order) {
    rank <- match(seq_along(order), order)
    r <- state$relations
    key <- paste(pmin(rank[r$a], rank[r$b]), pmax(rank[r$a], rank[r$b]))
    r$weight[order(key)]
  }
  expect_gt(nrow(a$relations), 10)
  expect_equal(pairs(b, ib), pairs(a, ia), tolerance = 1e-12)
  expect_identical(merged$seen, whole$seen)
}

micro_state <- function(m) getFromNamespace("micro_state", "kelpvane")(m)

test_that("shards split by key merge to the whole stream's model, which carries on", {
  s <- keyed_stream()
  for (lambda in c(0, 0.004)) {
    whole <- kelpvane(radius = 0.05, lambda = lambda, gap = 60)
    update(whole, s[, c("x1", "x2")], time = if (lambda > 0) s$t)
    shards <- shard_models(s, s$label, lambda = lambda, gap = 60, time = lambda > 0)
    before <- lapply(shards, snapshot_of)
    merged <- do.call(merge, unname(shards))
    expect_identical(lapply(shards, snapshot_of), before)
    expect_same_model(merged, whole)

    ids <- attr(merged, "merged_ids")
    expect_identical(ids$merged_id, seq_len(nrow(ids)))
    expect_identical(ids$shard, rep(1:3, vapply(shards, function(m) length(micro_state(m)$id), 1L)))

    # Saved, read back and fed more, as the merged model fed the same.
    back <- unserialize(serialize(merged, NULL))
    more <- s[1:200, c("x1", "x2")]
    later <- if (lambda > 0) whole$clock + 1:200
    update(back, more, time = later)
    update(merged, more, time = later)
    update(whole, more, time = later)
    expect_identical(snapshot_of(back), snapshot_of(merged))
    expect_same_model(merged, whole)
  }
})

test_that("merging is associative and commutative up to the numbering", {
  s <- keyed_stream()
  shards <- shard_models(s, rep(1:3, length.out = nrow(s)), lambda = 0.002, gap = 50,
                         time = TRUE)
  at_once <- snapshot_of(merge(shards[[1]], shards[[2]], shards[[3]]))
  reduced <- snapshot_of(Reduce(merge, shards))
  expect_equal(reduced, at_once, tolerance = 1e-15)
  other_way <- micro_state(merge(shards[[3]], shards[[1]], shards[[2]]))
  state <- micro_state(merge(shards[[1]], shards[[2]], shards[[3]]))
  expect_equal(other_way$centers[by_position(other_way), ],
               state$centers[by_position(state), ], tolerance = 1e-12)
  expect_equal(other_way$weight[by_position(other_way)],
               state$weight[by_position(state)], tolerance = 1e-12)
})

test_that("a merged model keeps the first model's macro-cluster numbers", {
  s <- keyed_stream()
  shards <- shard_models(s, s$label)
  global <- merge(shards[[1]], shards[[2]])
  numbers <- micro_clusters(global)$macro
  merged <- merge(global, shards[[3]], kelpvane(radius = 0.05))
  ids <- attr(merged, "merged_ids")
  from_global <- ids$merged_id[ids$shard == 1]
  labels <- micro_state(merged)$label
  expect_identical(labels[from_global], numbers)
  # The new shard's cluster is numbered anew.
  expect_length(setdiff(unique(labels[ids$shard == 2]), c(numbers, NA)), 1)
})

test_that("merge() refuses what is no model and shards that do not fit, naming them", {
  s <- keyed_stream()[1:200, c("x1", "x2")]
  fed <- function(..., time = NULL) {
    m <- kelpvane(...)
    update(m, s, time = time)
    m
  }
  good <- fed(radius = 0.05)
  other_names <- kelpvane(radius = 0.05)
  update(other_names, setNames(s, c("a", "b")))
  corrupt <- snapshot_of(good)
  corrupt$gap <- -1
  scaled <- kelpvane(radius = 0.05, scale = TRUE)
  update(scaled, keyed_stream()[1:1100, c("x1", "x2")])
  cases <- list(
    list(NULL, "kelpvane_merge_not_model", "not NULL"),
    list(try(stop("worker died"), silent = TRUE), "kelpvane_merge_not_model", "worker died"),
    list(simpleError("killed"), "kelpvane_merge_not_model", "killed"),
    list(model_from_snapshot(corrupt), "kelpvane_corrupt_model", "cannot be merged"),
    list(kelpvane(), "kelpvane_merge_radius_unknown", "still choosing its radius"),
    list(fed(radius = 0.06), "kelpvane_merge_mismatch", "another radius"),
    list(fed(radius = 0.05, lambda = 0.01), "kelpvane_merge_mismatch", "another lambda"),
    list(fed(radius = 0.05, gap = 7), "kelpvane_merge_mismatch", "another gap"),
    list(fed(radius = 0.05, min_weight = 0.5), "kelpvane_merge_mismatch", "another min_weight"),
    list(fed(radius = 0.05, alpha = 0.5), "kelpvane_merge_mismatch", "another alpha"),
    list(other_names, "kelpvane_merge_mismatch", "another coordinates"),
    list(fed(radius = 0.05, time = 1:200), "kelpvane_merge_mismatch", "another clock"),
    list(scaled, "kelpvane_merge_mismatch", "another scaled")
  )
  for (case in cases) {
    expect_error(merge(good, good, case[[1]]), case[[3]], class = case[[2]], fixed = TRUE)
  }
  expect_error(merge(good, NULL), "`y` must be a kelpvane model", class = "kelpvane_merge_not_model")
  # Scaled models merge when their scale is one: the merged model keeps it.
  expect_identical(merge(scaled, copy_model(scaled))$spread, scaled$spread)
  # So do adaptive ones with one radius; a radius that adapts and one that
  # does not are not one.
  adaptive <- kelpvane(radius = "adaptive")
  update(adaptive, keyed_stream()[1:1100, c("x1", "x2")])
  fixed <- kelpvane(radius = adaptive$radius)
  update(fixed, keyed_stream()[1:1100, c("x1", "x2")])
  expect_true(merge(adaptive, copy_model(adaptive))$adaptive)
  expect_error(merge(adaptive, fixed), "another adaptive", class = "kelpvane_merge_mismatch",
               fixed = TRUE)
})
