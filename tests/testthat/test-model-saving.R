# Saving, copying and reading back the native model, and refusing a saved
# model whose contents are damaged.

stream <- as.matrix(simulate_stream(n = 2400, k = 3, drift = 0.002, noise = 0.1,
                                    seed = 21)[, 1:2])

round_trips <- list(
  "serialize" = function(m) unserialize(serialize(m, NULL)),
  "saveRDS" = saved_and_read
)

test_that("a model saved at any point, also while choosing its radius, carries on identically", {
  set.seed(4)
  cuts <- c(1, 7, sort(sample(8:2399, 5)))
  for (radius in list(0.08, NULL)) {
    for (trip in names(round_trips)) {
      label <- paste(trip, if (is.null(radius)) "while choosing the radius" else "radius given")
      m <- kelpvane(radius = radius, lambda = 0.01, gap = 75, min_weight = 2)
      for (cut in cuts) {
        fed <- m$seen
        update(m, stream[(fed + 1):cut, , drop = FALSE])
        back <- round_trips[[trip]](m)
        expect_identical(model_state(back), model_state(m), info = label)
        update(back, stream[(cut + 1):2400, ])
        whole <- kelpvane(radius = radius, lambda = 0.01, gap = 75, min_weight = 2)
        update(whole, stream)
        expect_identical(model_state(back), model_state(whole), info = label)
      }
    }
  }
})

test_that("a model in four dimensions or more, read back, carries on identically", {
  # From four dimensions the center tree keeps positions in blocks of four;
  # a model read back builds its tree from the saved positions.
  for (case in list(c(d = 4, radius = 0.05), c(d = 10, radius = 0.1))) {
    d <- case[["d"]]
    s <- as.matrix(simulate_stream(n = 1500, k = 3, d = d, drift = 0.002,
                                   noise = 0.1, seed = 3)[, 1:d])
    m <- kelpvane(radius = case[["radius"]], lambda = 0.01, gap = 75)
    update(m, s[1:700, ])
    back <- unserialize(serialize(m, NULL))
    expect_identical(model_state(back), model_state(m), info = paste("d =", d))
    update(back, s[701:1500, ])
    update(m, s[701:1500, ])
    expect_identical(model_state(back), model_state(m), info = paste("d =", d))
  }
})

test_that("a model saved with each way of grouping carries on identically", {
  for (macro in c("density", "relations", "joined", "hierarchy", "mixture",
                  "mixture_merged", "reach")) {
    for (trip in names(round_trips)) {
      m <- kelpvane(radius = 0.08, macro = macro, checkpoint = 500)
      update(m, stream[1:1200, ])
      back <- round_trips[[trip]](m)
      expect_identical(macro_clusters(back), macro_clusters(m), info = macro)
      update(back, stream[1201:2400, ])
      update(m, stream[1201:2400, ])
      expect_identical(model_state(back), model_state(m), info = paste(macro, trip))
    }
  }
})

test_that("a model still buffering points saves its buffer and reads as a provisional model", {
  m <- kelpvane(radius = NULL, lambda = 0)
  update(m, stream[1:300, ])
  expect_identical(m$seen, 300)
  expect_true(m$warming_up)
  expect_identical(m$radius, reference_radius(stream[1:300, ]))
  back <- saved_and_read(m)
  expect_identical(micro_clusters(back), micro_clusters(m))
  expect_gt(nrow(micro_clusters(m)), 1)
  radius <- reference_radius(stream[1:300, ])
  provisional <- kelpvane(radius = radius, lambda = 0)
  update(provisional, stream[1:300, ][reference_warmup_order(stream[1:300, ], radius), ])
  # The same micro-clusters as a model given the radius and the points in
  # the warm-up's order; the warm-up's end is a checkpoint, which the other
  # model reaches only when asked for the grouping of this moment.
  micro <- micro_clusters(m)
  expect_identical(micro[names(micro) != "macro"],
                   micro_clusters(provisional)[names(micro) != "macro"])
  # The same grouping, numbered from the other model's earlier checkpoints.
  grouped <- macro_clusters(m)
  now <- macro_clusters(provisional, now = TRUE)
  expect_identical(grouped$id, now$id)
  expect_identical(nrow(unique(cbind(grouped$macro, now$macro))), length(unique(now$macro)))
  expect_identical(length(unique(grouped$macro)), length(unique(now$macro)))
  # Reading changed nothing: the model still buffers.
  expect_true(m$warming_up)
  expect_identical(snapshot_of(m)$buffer, stream[1:300, ], ignore_attr = TRUE)
  # No two distinct points yet: the provisional radius is the fallback one.
  same <- kelpvane(radius = NULL, lambda = 0)
  update(same, matrix(1, 5, 2))
  expect_identical(same$radius, 1)
  expect_identical(micro_clusters(same)$weight, 5)
  expect_identical(predict(same, matrix(1, 1, 2)), 1L)
})

test_that("copy_model() gives an independent model, while m2 <- m names the same one", {
  m <- kelpvane(radius = 0.08, lambda = 0.01, gap = 75)
  update(m, stream[1:1000, ])
  before <- model_state(m)
  copy <- copy_model(m)
  alias <- m
  expect_identical(model_state(copy), before)
  update(copy, stream[1001:1500, ])
  expect_identical(model_state(m), before)
  update(alias, stream[1001:1500, ])
  expect_identical(model_state(m), model_state(copy))
  expect_error(copy_model(list()), "must be a kelpvane model", class = "kelpvane_bad_argument")
})

test_that("a copy of an empty, a warming-up or a scaled model goes on as the model does", {
  states <- list(
    empty = function() kelpvane(radius = 0.1),
    # A reading while warming up keeps a provisional model, copied too.
    "warming up, read" = function() {
      m <- kelpvane()
      update(m, stream[1:300, ])
      macro_clusters(m)
      m
    },
    scaled = function() {
      m <- kelpvane(radius = 0.5, scale = TRUE)
      update(m, stream[1:800, ])
      m
    }
  )
  for (name in names(states)) {
    m <- states[[name]]()
    copy <- copy_model(m)
    expect_identical(model_state(copy), model_state(m), info = name)
    expect_identical(macro_clusters(copy), macro_clusters(m), info = name)
    update(m, stream[1001:1600, ])
    update(copy, stream[1001:1600, ])
    expect_identical(model_state(copy), model_state(m), info = name)
    expect_identical(macro_clusters(copy), macro_clusters(m), info = name)
  }
})

test_that("a model's fields read as values and refuse assignment", {
  m <- kelpvane(radius = 0.5, lambda = 0.25, gap = 4, min_weight = 2, alpha = 0.3)
  update(m, rbind(c(0, 0), c(NA, 1), c(3, 3)), skip_invalid = TRUE)
  expect_identical(
    list(m$radius, m$lambda, m$gap, m$min_weight, m$alpha, m$relation_floor,
         m$coordinates, m$seen, m$skipped, m[["radius"]], m$settings),
    list(0.5, 0.25, 4, 2, 0.3, 0.15, c("x1", "x2"), 2, 1, 0.5,
         list(k = NULL, macro = "density"))
  )
  expect_null(m$model)
  expect_null(m[[1]])
  assignments <- list(
    "$" = function() m$radius <- 0.05,
    "[[" = function() m[["seen"]] <- 0,
    "new field" = function() m$anything <- 1
  )
  for (name in names(assignments)) {
    expect_error(assignments[[name]](), "cannot be changed", class = "kelpvane_read_only",
                 info = name)
  }
  expect_error(assign("radius", 1, envir = m), "locked")
  expect_identical(m$radius, 0.5)
})

test_that("every damaged field of a saved model makes it refuse every use as corrupt", {
  m <- kelpvane(radius = 0.08, lambda = 0.01, gap = 75, min_weight = 2)
  update(m, stream[1:1000, ])
  # A reading numbers the macro-clusters, which the snapshot keeps.
  n <- nrow(micro_clusters(m))
  good <- snapshot_of(m)
  expect_gt(length(good$relation_a), 2)
  expect_gt(good$next_label, 1L)
  expect_true(anyNA(good$labels) && !all(is.na(good$labels)))
  change <- function(...) {
    changes <- list(...)
    function(s) utils::modifyList(s, changes, keep.null = TRUE)
  }
  cases <- list(
    "not a list" = function(s) 1,
    "missing element" = function(s) s[names(s) != "weights"],
    "version" = change(version = 2L),
    "radius" = change(radius = -1),
    "lambda" = change(lambda = 65),
    "gap" = change(gap = 0.5),
    "relation floor" = change(relation_floor = NaN),
    "warmup" = change(warmup = 0),
    "buffer in a model with a radius" = change(buffer = matrix(0, 1, 2)),
    "coordinates type" = change(coordinates = 1:2),
    "coordinates NA" = change(coordinates = c("x1", NA)),
    "clock" = change(clock = 1000.5),
    "reference after clock" = change(reference = 2000),
    "halvings" = change(halvings = 3),
    "skipped" = change(skipped = -1),
    "next_id" = change(next_id = max(good$ids)),
    "next_label" = change(next_label = 0L),
    "origin length" = change(origin = 0),
    "origin infinite" = change(origin = c(Inf, 0)),
    "ids decreasing" = change(ids = rev(good$ids)),
    "ids repeated" = change(ids = replace(good$ids, 2, good$ids[1])),
    "ids fractional" = change(ids = good$ids + 0.5),
    "ids shorter" = change(ids = good$ids[-1]),
    "positions not a matrix" = change(positions = as.vector(good$positions)),
    "positions infinite" = change(positions = replace(good$positions, 3, Inf)),
    "positions huge" = change(positions = replace(good$positions, 3, 1e300)),
    "weights integer" = change(weights = rep(1L, n)),
    "weights shorter" = change(weights = good$weights[-1]),
    "weights negative" = change(weights = replace(good$weights, 1, -1)),
    "weights NaN" = change(weights = replace(good$weights, 1, NaN)),
    "labels shorter" = change(labels = good$labels[-1]),
    "labels beyond next_label" = change(labels = replace(good$labels, 1, good$next_label)),
    "relation to no center" = change(relation_b = replace(good$relation_b, 1, max(good$ids) + 7)),
    "relation to itself" = change(relation_b = replace(good$relation_b, 1, good$relation_a[1])),
    "relation repeated" = function(s) {
      for (column in c("relation_a", "relation_b", "relation_weight")) {
        s[[column]] <- c(s[[column]], s[[column]][1])
      }
      s
    },
    "relation columns of other lengths" = change(relation_a = good$relation_a[-1]),
    "relation weight negative" = change(relation_weight = replace(good$relation_weight, 1, -2))
  )
  expect_identical(model_state(model_from_snapshot(good))[names(good)], good)
  int <- function(x) writeBin(as.integer(x), raw(), endian = "big")
  # Only a damaged file holds a matrix whose dim claims more cells than its
  # data: the positions' dim attribute (an integer vector of n and 2) is
  # patched in the bytes.
  dim_beyond_data <- function(bytes) {
    dim <- c(int(13), int(2), int(n), int(2))
    at <- which(vapply(seq_len(length(bytes) - 15), function(i) {
      identical(bytes[i:(i + 15)], dim)
    }, TRUE))
    stopifnot(length(at) == 1)
    bytes[at + 8:11] <- int(n + 5)
    bytes
  }
  damaged <- c(
    lapply(cases, function(case) holder_bytes(case(good))),
    list("positions dim beyond data" = dim_beyond_data(holder_bytes(good)))
  )
  for (name in names(damaged)) {
    bad <- model_from_bytes(damaged[[name]])
    uses <- list(
      function() micro_clusters(bad),
      function() update(bad, stream[1:5, ]),
      function() predict(bad, stream[1:5, ]),
      function() bad$seen,
      function() copy_model(bad)
    )
    for (use in uses) {
      expect_error(use(), "The kelpvane model is corrupt", class = "kelpvane_corrupt_model",
                   info = name)
    }
    # Saved again, it stays as damaged as it was read.
    expect_error(micro_clusters(saved_and_read(bad)), class = "kelpvane_corrupt_model",
                 info = name)
  }
  for (name in names(cases)) {
    expect_error(native("ModelRestore", cases[[name]](good)),
                 class = "kelpvane_corrupt_model", info = name)
  }
})

test_that("a model saved by kelpvane 0.1.0 is upgraded on first use", {
  old <- readRDS(test_path("fixtures", "model-0.1.0.rds"))
  alias <- old
  # Its micro-clusters as kelpvane 0.1.0 read them.
  expected <- readRDS(test_path("fixtures", "model-0.1.0-micro.rds"))
  expect_equal(micro_clusters(old), expected)
  expect_identical(c(old$seen, old$radius, alias$seen), c(600, 0.1, 600))
  expect_identical(ls(old), c("model", "reading"))
  expect_identical(old$settings, list(k = NULL, macro = "relations", strength = "absolute"))
  update(old, stream[1:100, ])
  expect_identical(alias$seen, 700)
  back <- saved_and_read(old)
  expect_identical(model_state(back), model_state(old))

  empty <- readRDS(test_path("fixtures", "empty-model-0.1.0.rds"))
  update(empty, stream[1:10, ])
  expect_identical(empty$seen, 10)
})

test_that("models saved by kelpvane 0.2.0 read as they were saved and carry on", {
  # One with its radius given, numbered macro-clusters and relations, saved
  # after 1,200 points; one still choosing its radius, after 300.
  saved <- readRDS(test_path("fixtures", "models-0.2.0.rds"))
  for (name in c("chosen", "warming")) {
    snapshot <- snapshot_of(saved[[name]])
    expect_identical(snapshot[names(saved$snapshots[[name]])], saved$snapshots[[name]],
                     info = name)
    # Fields added since: their clock counted their points, and they were
    # not scaled.
    expect_identical(snapshot[c("stream_times", "points", "scaled", "centre", "spread")],
                     list(stream_times = 0L, points = saved$snapshots[[name]]$clock,
                          scaled = FALSE, centre = double(), spread = double()),
                     info = name)
  }
  skip_under_valgrind("the saved models were fed the stream as computed natively")
  chosen <- kelpvane(radius = 0.05, lambda = 0.001, gap = 75, min_weight = 1)
  update(chosen, stream[1:1200, ])
  invisible(macro_clusters(chosen))
  warming <- kelpvane(radius = NULL, lambda = 0.01, gap = 75)
  update(warming, stream[1:300, ])
  # Their recent weights start at their weights and carry on, faded four
  # times as fast; all else the points decide is as if they were never
  # saved (the numbers they remember were grouped by 0.2.0's strength).
  for (model in list(list(saved$chosen, chosen, 1200, 0.001),
                     list(saved$warming, warming, 300, 0.01))) {
    start <- max(0, micro_clusters(model[[1]])$weight)
    rest <- stream[(model[[3]] + 1):2400, ]
    update(model[[1]], rest)
    update(model[[2]], rest)
    read <- clustering_state(model[[1]])
    fresh <- clustering_state(model[[2]])
    # Their history starts at their first use; they judge how points fit the
    # radius from the window they were read in.
    keys <- grep("^(history|event)", setdiff(names(fresh), c("recent_weights", "fit_first")),
                 value = TRUE, invert = TRUE)
    expect_identical(read[keys], fresh[keys])
    ahead <- micro_state(model[[1]])$recent_weight - micro_state(model[[2]])$recent_weight
    expect_true(all(ahead >= 0))
    expect_lte(max(0, ahead), start * 2^(-4 * model[[4]] * nrow(rest)))
  }
})

test_that("a model saved by kelpvane 0.1.0 with damaged copies is refused, saying what to do", {
  damages <- list(
    "weights of other length" = function(m) assign("weights", m$weights[-1], envir = m),
    "relation to no center" = function(m) {
      relations <- get("relations", envir = m)
      relations$node2[1] <- 99
      assign("relations", relations, envir = m)
    },
    "centers not numeric" = function(m) assign("centers", "x", envir = m),
    "min_weight text" = function(m) assign("min_weight", "a", envir = m),
    "seen missing" = function(m) rm("seen", envir = m)
  )
  for (name in names(damages)) {
    old <- readRDS(test_path("fixtures", "model-0.1.0.rds"))
    # Reading a field of an old model goes through the upgrade, so the
    # damage is done with the environment's own functions.
    damages[[name]](structure(old, class = NULL))
    expect_error(micro_clusters(structure(old, class = "kelpvane")),
                 "saved by kelpvane 0.1.0.*Make a new model",
                 class = "kelpvane_corrupt_model", info = name)
  }
})

test_that("settings a 0.2.0 model kept in R that kelpvane() would refuse make it refuse every use", {
  m <- kelpvane(radius = 0.08, k = 3)
  update(m, stream[1:300, ])
  # Saved by 0.2.0: the native model does not know how it groups, and the
  # environment beside it does.
  saved <- utils::modifyList(snapshot_of(m), list(macro_method = 0L))
  with_settings <- function(min_weight = 0.2, alpha = 0.1,
                            settings = list(k = 3L, macro = "density")) {
    old <- new.env(parent = emptyenv())
    old$model <- unserialize(holder_bytes(saved))
    old$min_weight <- min_weight
    old$alpha <- alpha
    old$settings <- settings
    old$reading <- new.env(parent = emptyenv())
    structure(old, class = "kelpvane")
  }
  # The record of skipped lines is the one binding of a model's environment
  # that is itself an environment: it is damaged in a copy of it.
  with_reading <- function(reading) {
    copy <- list2env(as.list.environment(with_settings(), all.names = TRUE))
    copy$reading <- reading
    structure(copy, class = "kelpvane")
  }
  cases <- list(
    "min_weight negative" = list(with_settings(min_weight = -1), "min_weight is not a finite number"),
    "min_weight text" = list(with_settings(min_weight = "a"), "min_weight is not"),
    "min_weight of two" = list(with_settings(min_weight = c(1, 2)), "min_weight is not"),
    "alpha above 1" = list(with_settings(alpha = 2), "alpha is not a number between 0 and 1"),
    "alpha missing" = list(with_settings(alpha = NULL), "alpha is not"),
    "settings NULL" = list(with_settings(settings = NULL), "settings are not a list"),
    "k 0" = list(with_settings(settings = list(k = 0L, macro = "density")), "k is not a positive whole"),
    "k text" = list(with_settings(settings = list(k = "3", macro = "density")), "k is not"),
    "macro unknown" = list(with_settings(settings = list(k = NULL, macro = "foo")), "macro is not one of"),
    "macro missing" = list(with_settings(settings = list(k = 3L)), "macro is not one of"),
    "kmeans without k" = list(with_settings(settings = list(k = NULL, macro = "kmeans")), "without a k"),
    "strength unknown" = list(with_settings(settings = list(k = NULL, macro = "density", strength = "x")),
                              "strength"),
    "record of skipped lines not an environment" = list(with_reading(1), "record of skipped lines"),
    "skipped lines not tables" = list(with_reading(list2env(list(skipped = list("x")))),
                                      "record of skipped lines")
  )
  uses <- list(
    print = function(x) utils::capture.output(print(x)),
    summary = summary,
    update = function(x) update(x, stream[1:5, ]),
    predict = function(x) predict(x, stream[1:5, ]),
    micro_clusters = micro_clusters,
    field = function(x) x$seen,
    copy = copy_model,
    skipped_lines = skipped_lines
  )
  for (name in names(cases)) {
    for (trip in names(round_trips)) {
      back <- round_trips[[trip]](cases[[name]][[1]])
      for (use in names(uses)) {
        expect_error(uses[[use]](back), cases[[name]][[2]], class = "kelpvane_corrupt_model",
                     info = paste(name, trip, use))
      }
    }
  }
  # Valid settings are checked once, and the model is used as before.
  back <- saved_and_read(with_settings(min_weight = 0, alpha = 1,
                                       settings = list(k = 2L, macro = "kmeans")))
  expect_identical(predict(back, stream[1:300, ]), predict(back, stream[1:300, ]))
  expect_identical(back$settings, list(k = 2L, macro = "kmeans"))
  expect_error(holder_of(structure(list(), class = "kelpvane")), "not an environment",
               class = "kelpvane_corrupt_model")
})

test_that("an empty model whose snapshot fields disagree is refused", {
  empty <- snapshot_of(kelpvane(radius = 0.1))
  named <- c("x1", "x2")
  cases <- list(
    "origin of an empty model" = list(origin = 1),
    "origin longer than the coordinates" = list(coordinates = named, origin = c(1, 2, 3)),
    "origin before any point" = list(coordinates = named, origin = c(0, 0)),
    "centers without coordinates" = list(ids = 1, weights = 1, labels = NA_integer_, next_id = 2)
  )
  for (name in names(cases)) {
    bad <- utils::modifyList(empty, cases[[name]])
    expect_error(native("ModelRestore", bad), class = "kelpvane_corrupt_model", info = name)
    back <- model_from_snapshot(bad)
    expect_error(update(back, matrix(1, 3, 2)), "The kelpvane model is corrupt",
                 class = "kelpvane_corrupt_model", info = name)
  }
})
