# Readings of a model: the native macro-cluster step against the plain-R
# reference, the grouping the model keeps between readings, ids, and what a
# reading may and may not change.

test_that("the native grouping gives the numbers of the plain-R reference", {
  set.seed(12)
  bridged <- rbind(matrix(rnorm(2000, sd = 0.3), ncol = 2),
                   cbind(runif(200, 0, 3), rnorm(200, sd = 0.02)),
                   sweep(matrix(rnorm(2000, sd = 0.3), ncol = 2), 2, c(3, 0), "+"))
  cases <- list(
    "density, 2-D" = list(x = simulate_stream(n = 3000, k = 4, noise = 0.1, seed = 2)[, 1:2],
                          settings = list(radius = 0.04)),
    "density, 4-D, fading and sweeps" =
      list(x = simulate_stream(n = 3000, k = 3, d = 4, seed = 3)[, 1:4],
           settings = list(radius = 0.06, lambda = 0.005, gap = 100)),
    "density, 8-D, its own radius" = list(x = overlapping_classes()$x, settings = list()),
    "relations" = list(x = simulate_stream(n = 3000, k = 3, noise = 0.05, seed = 4)[, 1:2],
                       settings = list(radius = 0.05, macro = "relations", alpha = 0.05)),
    "joined" = list(x = simulate_stream(n = 3000, k = 4, noise = 0.1, seed = 2)[, 1:2],
                    settings = list(radius = 0.04, macro = "joined", alpha = 0.05)),
    "a bridge, shuffled" = list(x = bridged[sample(nrow(bridged)), ],
                                settings = list(radius = 0.3, lambda = 0, min_weight = 0.5)),
    "a lone micro-cluster at an edge" = list(x = square_edge_and_far(),
                                             settings = list(radius = 0.2, lambda = 0))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    x <- as.matrix(case$x)
    # Checkpoints fall between the chunks, so the grouping of this moment
    # is numbered after one the model made itself.
    m <- do.call(kelpvane, c(case$settings, checkpoint = 333))
    groups <- integer()
    for (rows in split(seq_len(nrow(x)), sort(rep(1:4, length.out = nrow(x))))) {
      update(m, x[rows, ])
      state <- micro_state(m)
      expected <- reference_macro(state, state$label, state$next_label,
                                  macro = m$settings$macro, min_weight = m$min_weight,
                                  alpha = m$alpha)
      now <- macro_clusters(m, now = TRUE)
      expect_identical(now$macro, expected$label[match(now$id, state$id)], info = name)
      expect_identical(now$id, state$id[!is.na(expected$label)], info = name)
      groups <- c(groups, length(unique(now$macro)))
    }
    # The streams are worth comparing on: several groups, which change.
    expect_gt(max(groups), 1)
  }
})

test_that("macro_clusters() names micro-clusters by their ids, also after sweeps", {
  m <- kelpvane(radius = 0.05, lambda = 0.02, gap = 50)
  s <- simulate_stream(n = 3000, k = 3, drift = 0.5, noise = 0.05, seed = 6)
  update(m, s[, 1:2])
  micro <- micro_clusters(m)
  macro <- macro_clusters(m)
  # Sweeps removed the early micro-clusters: ids and rows differ.
  expect_gt(min(micro$id), 1)
  expect_identical(macro$id, micro$id[!is.na(micro$macro)])
  expect_identical(macro$macro, micro$macro[!is.na(micro$macro)])
  expect_identical(macro_clusters(kelpvane(radius = 1)),
                   data.frame(id = double(), macro = integer()))
})

test_that("numbers are given at checkpoints, however often and whenever the model is read", {
  s <- simulate_stream(n = 6000, k = 3, drift = 0.5, noise = 0.05, seed = 9)
  x <- as.matrix(s[, 1:2])
  read <- kelpvane(radius = 0.05, lambda = 0.002, gap = 200)
  unread <- kelpvane(radius = 0.05, lambda = 0.002, gap = 200)
  for (rows in split(seq_len(6000), ceiling(seq_len(6000) / 700))) {
    update(read, x[rows, ])
    update(unread, x[rows, ])
    macro_clusters(read)
    macro_clusters(read, now = TRUE)
    predict(read, x[rows, ])
    capture.output(print(read), summary(read))
  }
  expect_identical(model_state(read), model_state(unread))
  expect_gt(length(unique(macro_clusters(read)$macro)), 1)
  # The last checkpoint was at 6000: its numbers are those of this moment.
  expect_identical(macro_clusters(read, now = TRUE), macro_clusters(read))
  # Between checkpoints the numbers stay; the grouping of this moment may
  # differ, and reading it keeps nothing of it.
  update(read, x[1:500, ])
  kept <- macro_clusters(read)
  now <- macro_clusters(read, now = TRUE)
  expect_identical(macro_clusters(read), kept)
  expect_false(identical(now$id, kept$id))
  # A saved and reloaded model, or a copy, reads the same numbers.
  predicted <- predict(read, x)
  for (back in list(saved_and_read(read), copy_model(read))) {
    expect_identical(macro_clusters(back), kept)
    expect_identical(predict(back, x), predicted)
  }
  expect_error(macro_clusters(read, now = NA), class = "kelpvane_bad_argument")
  # The settings it groups by are the native model's.
  expect_identical(list(read$k, read$macro, read$min_weight, read$checkpoint),
                   list(NULL, "density", 0.2, 1000))
})

test_that("no reading changes the model", {
  s <- simulate_stream(n = 3000, k = 3, noise = 0.1, seed = 5)
  m <- kelpvane(radius = 0.05, lambda = 0.002, gap = 300)
  update(m, s[, 1:2])
  update(m, s[1:400, 1:2])
  before <- model_state(m)
  readings <- list(
    predict = function() predict(m, s[1:500, 1:2]),
    nearest = function() predict(m, s[1:500, 1:2], assign = "nearest"),
    micro = function() micro_clusters(m),
    macro = function() macro_clusters(m),
    now = function() macro_clusters(m, now = TRUE),
    summary = function() summary(m),
    print = function() capture.output(print(m)),
    format = function() format(m),
    str = function() capture.output(str(m)),
    augment = function() generics::augment(m, s[1:10, 1:2])
  )
  results <- lapply(readings, function(reading) reading())
  for (name in names(readings)) {
    expect_identical(readings[[name]](), results[[name]], info = name)
    expect_identical(model_state(m), before, info = name)
  }
})

test_that("an interrupt during a reading leaves the model as it was", {
  skip_on_os("windows")
  s <- simulate_stream(n = 20000, k = 5, noise = 0.1, seed = 10)
  m <- kelpvane(radius = 0.01, lambda = 0, min_weight = 0.1)
  update(m, s[, 1:2])
  set.seed(3)
  for (delay in stats::runif(3, 0, 0.05)) {
    update(m, s[1, 1:2])
    learnt_before <- clustering_state(m)
    expected <- macro_clusters(copy_model(m))
    system(sprintf("(sleep %.3f; kill -INT %d)", delay, Sys.getpid()), wait = FALSE)
    outcome <- tryCatch({
      # Long enough for the signal to land even under valgrind.
      until <- Sys.time() + 10
      while (Sys.time() < until) macro_clusters(m)
      "not stopped"
    }, interrupt = function(i) "interrupt")
    expect_identical(outcome, "interrupt")
    expect_identical(clustering_state(m), learnt_before)
    expect_identical(macro_clusters(m), expected)
  }
})

test_that("k-means gives the groups of the plain-R reference", {
  same_partition <- function(a, b) {
    cells <- table(a, b)
    all(rowSums(cells > 0) == 1) && all(colSums(cells > 0) == 1)
  }
  for (case in list(c(seed = 1, k = 3, d = 2), c(seed = 4, k = 2, d = 4),
                    c(seed = 6, k = 5, d = 2))) {
    s <- simulate_stream(n = 2000, k = 5, d = case[["d"]], noise = 0.1, seed = case[["seed"]])
    m <- kelpvane(radius = 0.04 * sqrt(case[["d"]]), macro = "kmeans", k = case[["k"]])
    update(m, s[, seq_len(case[["d"]])])
    state <- micro_state(m)
    strong <- !is.na(state$label)
    expected <- reference_kmeans(state$centers[strong, , drop = FALSE],
                                 state$weight[strong], case[["k"]])
    expect_true(same_partition(state$label[strong], expected), info = paste(case, collapse = " "))
  }
})

test_that("predict() labels alike by the quick way and the careful one", {
  s <- simulate_stream(n = 3000, k = 3, noise = 0.1, seed = 8)
  m <- kelpvane(radius = 0.05)
  update(m, s[1:2500, 1:2])
  x <- as.matrix(s[2501:3000, 1:2])
  for (rule in c("reach", "radius", "nearest")) {
    # A matrix goes straight to the native model, a data frame the careful
    # way.
    first <- predict(m, x, assign = rule)
    expect_identical(predict(m, x, assign = rule), first, info = rule)
    expect_identical(predict(m, unname(x), assign = rule), first, info = rule)
    expect_identical(predict(m, as.data.frame(x), assign = rule), first, info = rule)
    expect_identical(predict(m, x[integer(), ], assign = rule), integer(), info = rule)
  }
  expect_error(predict(m, x, assign = "all"), class = "kelpvane_bad_argument")
})

test_that("checkpoints fall on the stream's clock, also when its times skip past one", {
  s <- simulate_stream(n = 600, k = 3, noise = 0.05, seed = 3)
  x <- as.matrix(s[, 1:2])
  # A young model checkpoints as its clock doubles, then at multiples.
  young <- kelpvane(radius = 0.05, checkpoint = 100)
  update(young, x[1:20, ])
  expect_identical(young$checkpoint_time, 15)
  update(young, x[21:250, ])
  expect_identical(young$checkpoint_time, 200)
  # Times that jump from 995 to 1003: the checkpoint at 1000 holds the
  # model as the points up to 995 left it, whichever way the rows are cut.
  times <- c(seq(5, 995, length.out = 599), 1003)
  before <- kelpvane(radius = 0.05)
  update(before, x[1:599, ], time = times[1:599])
  expected <- macro_clusters(before, now = TRUE)
  for (cuts in list(list(1:600), list(1:599, 600), list(1:10, 11:600))) {
    m <- kelpvane(radius = 0.05)
    for (rows in cuts) update(m, x[rows, , drop = FALSE], time = times[rows])
    expect_identical(m$checkpoint_time, 1000)
    expect_identical(macro_clusters(m), expected)
  }
})
