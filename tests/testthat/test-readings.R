# Readings of a model: the native macro-cluster step against the plain-R
# reference, the grouping the model keeps between readings, ids, and what a
# reading may and may not change.

grouped <- function(m) native("ModelField", holder_of(m), "grouped")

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
    m <- do.call(kelpvane, case$settings)
    expected <- list(label = integer(), next_label = 1L)
    before <- numeric()
    groups <- integer()
    for (rows in split(seq_len(nrow(x)), sort(rep(1:4, length.out = nrow(x))))) {
      update(m, x[rows, ])
      state <- micro_state(m)
      previous <- expected$label[match(state$id, before)]
      next_label <- expected$next_label
      # A model still warming up reads as a provisional model made afresh
      # from its buffer, numbers and all.
      if (m$warming_up) {
        previous[] <- NA_integer_
        next_label <- 1L
      }
      expected <- reference_macro(state, previous, next_label,
                                  macro = m$settings$macro, min_weight = m$min_weight,
                                  alpha = m$alpha)
      before <- state$id
      expect_identical(state$label, expected$label, info = name)
      expect_identical(state$next_label, expected$next_label, info = name)
      groups <- c(groups, length(unique(stats::na.omit(state$label))))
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

test_that("the model keeps its grouping until it changes, and through saving", {
  s <- simulate_stream(n = 4000, k = 3, noise = 0.05, seed = 9)
  m <- kelpvane(radius = 0.05, lambda = 0.001, gap = 200)
  update(m, s[1:2000, 1:2])
  expect_false(grouped(m))
  first <- macro_clusters(m)
  expect_true(grouped(m))
  predicted <- predict(m, s[2001:4000, 1:2])
  print_out <- capture.output(print(m))
  expect_true(grouped(m))
  # The numbers of a saved and reloaded model, or of a copy: it regroups once
  # and finds the same.
  for (back in list(saved_and_read(m), copy_model(m))) {
    expect_false(grouped(back))
    expect_identical(macro_clusters(back), first)
    expect_true(grouped(back))
    expect_identical(predict(back, s[2001:4000, 1:2]), predicted)
  }
  # A model saved before any reading numbers as the unsaved one does.
  fresh <- kelpvane(radius = 0.05, lambda = 0.001, gap = 200)
  update(fresh, s[1:2000, 1:2])
  expect_identical(macro_clusters(saved_and_read(fresh)), first)
  # An update that took a row, even one that only fades, changes the model.
  update(m, s[2001, 1:2])
  expect_false(grouped(m))
  expect_identical(predict(m, s[2001:4000, 1:2]), predicted)
  expect_true(grouped(m))
  update(m, matrix(NA_real_, 1, 2), skip_invalid = TRUE)
  expect_false(grouped(m))
})

test_that("no reading changes what the model learnt", {
  s <- simulate_stream(n = 3000, k = 3, noise = 0.1, seed = 5)
  m <- kelpvane(radius = 0.05, lambda = 0.002, gap = 300)
  update(m, s[, 1:2])
  learnt_before <- clustering_state(m)
  readings <- list(
    predict = function() predict(m, s[1:500, 1:2]),
    nearest = function() predict(m, s[1:500, 1:2], assign = "nearest"),
    micro = function() micro_clusters(m),
    macro = function() macro_clusters(m),
    summary = function() summary(m),
    print = function() capture.output(print(m)),
    format = function() format(m),
    str = function() capture.output(str(m)),
    augment = function() generics::augment(m, s[1:10, 1:2])
  )
  results <- lapply(readings, function(reading) reading())
  for (name in names(readings)) {
    expect_identical(readings[[name]](), results[[name]], info = name)
    expect_identical(clustering_state(m), learnt_before, info = name)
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
    # The first reading after the update groups; the next ones take a
    # matrix straight to the kept grouping, a data frame the careful way.
    first <- predict(m, x, assign = rule)
    expect_true(grouped(m))
    expect_identical(predict(m, x, assign = rule), first, info = rule)
    expect_identical(predict(m, unname(x), assign = rule), first, info = rule)
    expect_identical(predict(m, as.data.frame(x), assign = rule), first, info = rule)
    expect_identical(predict(m, x[integer(), ], assign = rule), integer(), info = rule)
  }
  expect_error(predict(m, x, assign = "all"), class = "kelpvane_bad_argument")
})
