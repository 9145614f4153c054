# Three clusters far apart and noise, one shard per cluster (noise dealt
# round the keys): no micro-cluster is shared between keys, so the merge of
# the shards must be the whole stream's model. The stream ends on a sweep
# time that the shards of the other keys do not reach.
keyed_stream <- function(seed = 5) {
  s <- simulate_stream(n = 3000, k = 3, drift = 0.0005, noise = 0.05, seed = seed)
  s$key <- as.integer(s$label)
  s$key[is.na(s$key)] <- rep(1:3, length.out = sum(is.na(s$key)))
  s$x1 <- s$x1 + 10 * s$key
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
  # Seeds 1 and 4 leave micro-clusters in the shards that only the stream's
  # last sweep removes.
  for (case in list(c(lambda = 0, seed = 5), c(0.004, 1), c(0.004, 4), c(0.004, 5))) {
    lambda <- case[[1]]
    s <- keyed_stream(case[[2]])
    whole <- kelpvane(radius = 0.05, lambda = lambda, gap = 60)
    update(whole, s[, c("x1", "x2")], time = if (lambda > 0) s$t)
    shards <- shard_models(s, s$key, lambda = lambda, gap = 60, time = lambda > 0)
    before <- lapply(shards, snapshot_of)
    merged <- do.call(merge, unname(shards))
    expect_identical(lapply(shards, snapshot_of), before)
    expect_same_model(merged, whole)

    # Each merged micro-cluster is the one of its shard that merged_ids names.
    ids <- attr(merged, "merged_ids")
    expect_identical(ids$merged_id, seq_len(nrow(ids)))
    expect_false(is.unsorted(ids$shard))
    at <- micro_state(merged)$centers
    for (k in 1:3) {
      own <- micro_state(shards[[k]])
      rows <- ids$shard == k
      expect_equal(at[ids$merged_id[rows], ], own$centers[match(ids$id[rows], own$id), ],
                   tolerance = 1e-12)
    }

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

test_that("merging is associative, and shards that share no micro-cluster merge in any order", {
  s <- keyed_stream()
  shards <- shard_models(s, rep(1:3, length.out = nrow(s)), lambda = 0.002, gap = 50,
                         time = TRUE)
  at_once <- snapshot_of(merge(shards[[1]], shards[[2]], shards[[3]]))
  reduced <- snapshot_of(Reduce(merge, shards))
  # The merged model's first checkpoint summarizes its micro-clusters: a
  # spread (distances from a centroid) has lost more of their last bits.
  recorded <- grepl("^history_", names(at_once))
  expect_equal(reduced[!recorded], at_once[!recorded], tolerance = 1e-15)
  expect_equal(reduced[recorded], at_once[recorded], tolerance = 1e-12)

  by_key <- shard_models(s, s$key, lambda = 0.002, gap = 50, time = TRUE)
  other_way <- micro_state(merge(by_key[[3]], by_key[[1]], by_key[[2]]))
  state <- micro_state(merge(by_key[[1]], by_key[[2]], by_key[[3]]))
  expect_equal(other_way$centers[by_position(other_way), ],
               state$centers[by_position(state), ], tolerance = 1e-12)
  expect_equal(other_way$weight[by_position(other_way)],
               state$weight[by_position(state)], tolerance = 1e-12)
})

test_that("micro-clusters that overlap across shards combine, as merged_ids tells", {
  s <- keyed_stream()
  shards <- shard_models(s, rep(1:4, length.out = nrow(s)), lambda = 0)
  whole <- kelpvane(radius = 0.05, lambda = 0)
  update(whole, s[, c("x1", "x2")])
  before <- lapply(shards, snapshot_of)
  merged <- do.call(merge, unname(shards))
  expect_identical(lapply(shards, snapshot_of), before)
  state <- micro_state(merged)
  expect_lt(length(state$id), 1.3 * length(micro_state(whole)$id))

  # Each merged micro-cluster holds at most one of each shard: its weight is
  # theirs added, its position their weighted mean, and relations add up.
  ids <- attr(merged, "merged_ids")
  expect_identical(anyDuplicated(ids[c("shard", "merged_id")]), 0L)
  weight <- numeric(nrow(ids))
  position <- matrix(0, nrow(ids), 2)
  for (k in 1:4) {
    own <- micro_state(shards[[k]])
    rows <- ids$shard == k
    at <- match(ids$id[rows], own$id)
    weight[rows] <- own$weight[at]
    position[rows, ] <- own$centers[at, ]
  }
  total <- as.vector(rowsum(weight, ids$merged_id))
  expect_equal(total, state$weight, tolerance = 1e-12)
  expect_equal(unname(rowsum(position * weight, ids$merged_id) / total),
               unname(state$centers), tolerance = 1e-12)
  relations <- sum(vapply(shards, function(m) sum(micro_state(m)$relations$weight), 0))
  expect_equal(sum(state$relations$weight), relations)

  # So relations join across shards: grouped by them, the merge labels
  # points much as the whole model does, and warns that they are thinner.
  x <- s[, c("x1", "x2")]
  for (macro in c("relations", "joined")) {
    one <- kelpvane(radius = 0.05, lambda = 0, macro = macro)
    update(one, x)
    parts <- shard_models(s, rep(1:4, length.out = nrow(s)), lambda = 0, macro = macro)
    expect_warning(together <- do.call(merge, unname(parts)), class = "kelpvane_merge_thin_relations")
    expect_gt(adjusted_rand_index(predict(together, x), predict(one, x)), 0.9)
  }
  keyed <- shard_models(s, s$key, lambda = 0, macro = "relations")
  expect_no_warning(do.call(merge, unname(keyed)))
})

test_that("a merged model keeps the first model's macro-cluster numbers", {
  s <- keyed_stream()
  shards <- shard_models(s, s$key)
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
    list(scaled, "kelpvane_merge_mismatch", "another scaled"),
    list(fed(radius = 0.05, scale = TRUE), "kelpvane_merge_scale_unknown", "still choosing its scale")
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

test_that("merge() takes one model, and models named as do.call() names them", {
  s <- keyed_stream()
  shards <- shard_models(s, s$key)
  alone <- do.call(merge, list(shards[[1]]))
  expect_same_model(alone, shards[[1]])
  update(alone, s[1:10, c("x1", "x2")])
  expect_equal(shards[[1]]$seen, sum(s$key == 1))

  named <- do.call(merge, list(a = shards[[1]], b = shards[[2]], c = shards[[3]]))
  expect_identical(snapshot_of(named), snapshot_of(merge(shards[[1]], shards[[2]], shards[[3]])))
  expect_error(do.call(merge, list(a = shards[[1]], b = NULL)), "`b` must be a kelpvane model",
               class = "kelpvane_merge_not_model", fixed = TRUE)
})

test_that("merge() refuses a model given twice and shards too far apart, naming them", {
  s <- keyed_stream()
  shards <- shard_models(s, s$key)
  m <- shards[[1]]
  m2 <- m
  e <- expect_error(merge(m, shards[[2]], m2), class = "kelpvane_merge_same_model")
  expect_match(conditionMessage(e), "model 3 (in `...`) is the same model as `x`", fixed = TRUE)
  expect_identical(e$shards, c(1L, 3L))
  expect_error(merge(m, m), "`y` is the same model as `x`", class = "kelpvane_merge_same_model")

  # 5e153 apart: a squared distance between them overflows, so the model of
  # the whole stream would skip the far points.
  near <- kelpvane(radius = 0.05)
  update(near, s[1:100, c("x1", "x2")])
  far <- kelpvane(radius = 0.05)
  update(far, s[1:100, c("x1", "x2")] + 5e153)
  for (pair in list(list(near, far), list(far, near))) {
    e <- expect_error(merge(pair[[1]], pair[[2]]), "`y` cannot be merged",
                      class = "kelpvane_merge_too_far")
    expect_identical(e$shards, 2L)
  }
  expect_s3_class(merge(near, copy_model(near)), "kelpvane")
})
