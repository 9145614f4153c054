# The history a model records at its checkpoints, and the events between them.

test_that("the events of a stream are found near their times, each part a row", {
  x <- event_stream()
  m <- kelpvane(radius = 0.03)
  update(m, x)
  events <- cluster_events(m)
  expect_s3_class(events, "kelpvane_events")
  expect_named(events, c("time", "event", "from", "to", "weight"))
  # Past the young model's first checkpoints, one event of each kind, each
  # within two checkpoints of its time.
  later <- events[events$time >= 1000, ]
  found <- split(later$time, later$event)
  expect_setequal(names(found), c("split", "merge", "appear", "disappear"))
  expected <- c(split = 7000, merge = 12000, appear = 16000, disappear = 20000)
  for (kind in names(expected)) {
    expect_true(all(abs(found[[kind]] - expected[[kind]]) <= 3000), info = kind)
  }
  # A split of one into two is two rows from it; an appearance has no from,
  # a disappearance no to.
  splits <- later[later$event == "split", ]
  expect_identical(nrow(splits), 2L)
  expect_identical(length(unique(splits$from)), 1L)
  merges <- later[later$event == "merge", ]
  expect_identical(length(unique(merges$to)), 1L)
  expect_true(all(is.na(events$from[events$event == "appear"])))
  expect_true(all(is.na(events$to[events$event == "disappear"])))
  expect_identical(tidy(events), as.data.frame(unclass(events)[names(events)]))
  # A window of the stream: the events after one time and up to another.
  window <- cluster_events(m, after = 6000, until = 12000)
  expect_identical(tidy(window), tidy(events[events$time > 6000 & events$time <= 12000, ]))
  expect_error(cluster_events(m, after = NA), class = "kelpvane_bad_argument")

  history <- cluster_history(m)
  expect_named(history, c("time", "macro", "weight", "micro_clusters", "x1", "x2", "spread"))
  last <- history[history$time == max(history$time), ]
  expect_identical(sort(last$macro), sort(unique(macro_clusters(m)$macro)))
  expect_identical(max(history$time), m$checkpoint_time)
  # Its centroids are where its clusters are: D at (0.3, 0.8).
  expect_lt(min(abs(last$x1 - 0.3) + abs(last$x2 - 0.8)), 0.02)
  expect_true(all(last$spread > 0 & last$spread < 0.1))
})

test_that("the history is the same however the stream is cut, and after saving", {
  x <- event_stream(n = 9000, seed = 2)
  whole <- kelpvane(radius = 0.03, checkpoint = 500)
  update(whole, x)
  cut <- kelpvane(radius = 0.03, checkpoint = 500)
  set.seed(7)
  ends <- sort(sample(nrow(x) - 1, 30))
  for (rows in split(seq_len(nrow(x)), findInterval(seq_len(nrow(x)) - 1, ends))) {
    update(cut, x[rows, , drop = FALSE])
    cluster_history(cut)
  }
  expect_identical(model_state(cut), model_state(whole))
  back <- saved_and_read(whole)
  expect_identical(cluster_history(back), cluster_history(whole))
  more <- event_stream(n = 3000, seed = 3)
  update(back, more)
  update(whole, more)
  expect_identical(model_state(back), model_state(whole))
})

test_that("old checkpoints are thinned: a few per power of two of age", {
  m <- kelpvane(radius = 0.05, checkpoint = 10)
  update(m, simulate_stream(n = 20000, k = 3, drift = 0.2, seed = 4)[, 1:2])
  times <- unique(cluster_history(m)$time)
  # About 2,000 checkpoints; the last 8 at full resolution.
  expect_lte(length(times), 8 * ceiling(log2(2000)))
  expect_identical(utils::tail(times, 8), seq(19930, 20000, by = 10))
  expect_gt(length(times), 30)
})

test_that("a model without history says how to keep one", {
  m <- kelpvane(radius = 0.03, history = FALSE)
  update(m, event_stream(n = 3000))
  expect_false(m$history)
  expect_error(cluster_events(m), "history = TRUE", class = "kelpvane_no_history")
  expect_error(cluster_history(m), class = "kelpvane_no_history")
  expect_identical(snapshot_of(m)$history_time, double())
  expect_error(kelpvane(history = NA), class = "kelpvane_bad_argument")
})

test_that("a damaged history in a saved model is refused", {
  m <- kelpvane(radius = 0.03)
  update(m, event_stream(n = 9000))
  good <- snapshot_of(m)
  expect_gt(length(good$event_time), 0)
  damages <- list(
    "a column short" = list(history_weight = good$history_weight[-1]),
    "a number never given" = list(history_macro = replace(good$history_macro, 1, 1000L)),
    "centroids of another width" = list(history_centroid = good$history_centroid[-1]),
    "an unknown kind" = list(event_kind = replace(good$event_kind, 1, 7L)),
    "a split with no from" = list(event_from = replace(good$event_from, good$event_kind == 3L, NA)),
    "more pending than events" = list(events_pending = 1e6),
    "times after the clock" = list(history_time = good$history_time + 1e9),
    "history kept while off" = list(history = FALSE)
  )
  for (name in names(damages)) {
    bad <- utils::modifyList(good, damages[[name]])
    expect_error(micro_clusters(model_from_snapshot(bad)), class = "kelpvane_corrupt_model",
                 info = name)
  }
})

test_that("a merged model's history starts at the merge", {
  x <- event_stream(n = 6000)
  shards <- lapply(1:2, function(i) {
    m <- kelpvane(radius = 0.03)
    update(m, x[seq(i, nrow(x), by = 2), ], time = seq(i, nrow(x), by = 2))
    m
  })
  merged <- merge(shards[[1]], shards[[2]])
  history <- cluster_history(merged)
  expect_identical(unique(history$time), merged$clock)
  expect_identical(nrow(cluster_events(merged)), 0L)
  expect_identical(sort(history$macro), sort(unique(macro_clusters(merged)$macro)))
})

test_that("the history plots weights with events and centroid paths", {
  m <- kelpvane(radius = 0.03)
  update(m, event_stream(n = 12000))
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file)
  expect_invisible(plot(cluster_history(m), coordinates = c("x2", "x1")))
  grDevices::dev.off()
  expect_gt(file.size(file), 0)
  expect_error(plot(cluster_history(m), coordinates = "x3"), class = "kelpvane_bad_argument")
})
