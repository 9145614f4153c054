# kelpvane(scale = TRUE): coordinates standardized by the centre and spread
# of the warm-up's points, fixed for the model's life and saved with it;
# results in data units. And the warning when spreads differ without it.

# Columns in units 1e4 and 1e-3 apart, three clusters.
rescaled_stream <- function(n, seed) {
  s <- simulate_stream(n = n, k = 3, noise = 0.02, seed = seed)
  x <- as.matrix(s[, 1:2])
  x[, 1] <- x[, 1] * 1e4 + 5e5
  x[, 2] <- x[, 2] * 1e-3
  colnames(x) <- c("metres", "tonnes")
  x
}

test_that("a scaled model is the model of the standardized stream, read in data units", {
  x <- rescaled_stream(2500, seed = 3)
  # Given its radius, a scaled model still buffers to choose its scale, and
  # places those points together: a model of the standardized stream given
  # the radius takes them in the warm-up's order, which, without fading,
  # gives the same micro-clusters, grouped at other checkpoints.
  for (radius in list(NULL, 0.1)) {
    info <- if (is.null(radius)) "radius chosen" else "radius given"
    lambda <- if (is.null(radius)) 0.001 else 0
    m <- kelpvane(radius = radius, lambda = lambda, gap = 500, scale = TRUE)
    update(m, x)
    warmup <- x[1:1000, ]
    expect_equal(m$centre, colMeans(warmup), info = info)
    expect_equal(m$spread, apply(warmup, 2, stats::sd), info = info)
    z <- sweep(sweep(x, 2, m$centre), 2, m$spread, "/")
    fed <- seq_len(nrow(z))
    if (!is.null(radius)) fed[1:1000] <- reference_warmup_order(z[1:1000, ], radius)
    plain <- kelpvane(radius = radius, lambda = lambda, gap = 500)
    update(plain, z[fed, ])
    expect_identical(m$radius, plain$radius, info = info)
    scaled_micro <- micro_clusters(m)
    plain_micro <- micro_clusters(plain)
    expect_identical(scaled_micro[c("id", "weight")], plain_micro[c("id", "weight")], info = info)
    back <- sweep(sweep(as.matrix(plain_micro[2:3]), 2, m$spread, "*"), 2, m$centre, "+")
    expect_equal(as.matrix(scaled_micro[2:3]), back, info = info)
    for (assign in c("reach", "nearest")) {
      scaled <- predict(m, x, assign = assign)
      standardized <- predict(plain, z, assign = assign)
      if (is.null(radius)) {
        expect_identical(scaled, standardized, info = info)
      } else {
        expect_identical(adjusted_rand_index(scaled, standardized), 1, info = info)
      }
    }
  }
})

test_that("a scaled model gives the same model however the stream is cut, and saves its scale", {
  x <- rescaled_stream(1600, seed = 5)
  whole <- kelpvane(scale = TRUE, lambda = 0.01, gap = 100)
  update(whole, x)
  cut <- kelpvane(scale = TRUE, lambda = 0.01, gap = 100)
  for (rows in split(seq_len(1600), cumsum(seq_len(1600) %in% c(2, 500, 999, 1000, 1001, 1300)))) {
    update(cut, x[rows, , drop = FALSE])
  }
  expect_identical(model_state(cut), model_state(whole))
  # Saved while buffering and after: the reloaded model carries on the same.
  for (at in c(600, 1200)) {
    m <- kelpvane(scale = TRUE, lambda = 0.01, gap = 100)
    update(m, x[1:at, ])
    back <- saved_and_read(m)
    expect_identical(model_state(back), model_state(m), info = at)
    update(back, x[-(1:at), ])
    expect_identical(model_state(back), model_state(whole), info = at)
  }
  expect_true(snapshot_of(whole)$scaled)
})

test_that("a saved scale that does not fit the model is refused", {
  m <- kelpvane(scale = TRUE, radius = 0.5)
  update(m, rescaled_stream(1200, seed = 6))
  good <- snapshot_of(m)
  cases <- list(
    "spread of zero" = list(spread = c(1, 0)),
    "centre too short" = list(centre = 1),
    "centre in a model that is not scaled" = list(scaled = FALSE),
    "scaled model without its centre" = list(centre = double(), spread = double()),
    "scaled given as a number" = list(scaled = 1)
  )
  for (name in names(cases)) {
    damaged <- model_from_snapshot(utils::modifyList(good, cases[[name]]))
    expect_error(update(damaged, matrix(0, 1, 2)), class = "kelpvane_corrupt_model",
                 info = name)
  }
})

test_that("coordinates whose spreads differ by more than 100 times are warned of once", {
  x <- rescaled_stream(1500, seed = 7)
  m <- kelpvane()
  expect_warning(update(m, x[1:1200, ]), "differ", class = "kelpvane_spreads_differ")
  expect_no_warning(update(m, x[1201:1500, ]))
  # Also for a data set too short to fill the warm-up, and cut into calls:
  # the call in which the buffered points' spreads first differ warns.
  small <- kelpvane()
  expect_no_warning(update(small, x[1, , drop = FALSE]))
  expect_warning(update(small, x[2:150, ]), class = "kelpvane_spreads_differ")
  expect_no_warning(update(small, x[151:300, ]))
  expect_no_warning(update(kelpvane(scale = TRUE), x))
  expect_no_warning(update(kelpvane(), datasets::faithful))
})

test_that("a scaled warm-up of one repeated point falls back to radius 1 in standardized units", {
  m <- kelpvane(scale = TRUE, lambda = 0)
  expect_warning(update(m, matrix(c(3, 3e4), 8000, 2, byrow = TRUE)),
                 "standardized units", class = "kelpvane_constant_warmup")
  expect_identical(c(m$radius, m$spread), c(1, x1 = 1, x2 = 1))
  update(m, rbind(c(3.5, 3e4), c(5, 3e4)))
  expect_identical(micro_clusters(m)$weight, c(8001, 1))
})

test_that("small data sets end with a radius chosen from what was buffered", {
  for (name in c("iris", "faithful")) {
    x <- if (name == "iris") datasets::iris[1:4] else datasets::faithful
    m <- kelpvane()
    update(m, x)
    expect_identical(m$radius, suggest_radius(x), info = name)
    expect_gt(nrow(macro_clusters(m)), 0)
  }
})

test_that("a scale given beforehand standardizes from the first point, and takes stream times", {
  x <- rescaled_stream(2500, seed = 8)
  rows <- x[seq(1, 2500, by = 5), ]
  centre <- colMeans(rows)
  spread <- apply(rows, 2, stats::sd)
  z <- sweep(sweep(x, 2, centre), 2, spread, "/")
  for (radius in list(NULL, 0.1)) {
    plain <- kelpvane(radius = radius, lambda = 0.002, gap = 300)
    timed <- !is.null(radius)
    update(plain, z, time = if (timed) 2 * seq_len(2500))
    for (scale in list(rows, as.data.frame(rows), list(centre = centre, spread = spread))) {
      m <- kelpvane(radius = radius, lambda = 0.002, gap = 300, scale = scale)
      expect_identical(m$warming_up, is.null(radius))
      update(m, x, time = if (timed) 2 * seq_len(2500))
      expect_equal(unname(m$centre), unname(centre))
      expect_identical(micro_clusters(m)[c("id", "weight", "macro")],
                       micro_clusters(plain)[c("id", "weight", "macro")])
    }
  }
  expect_error(update(kelpvane(scale = list(centre = 1:3, spread = c(1, 1, 1))), x),
               "the scale given to the model has 3 coordinates", class = "kelpvane_bad_columns")
  bad <- list("a", list(centre = 1), list(centre = c(1, NA), spread = c(1, 1)),
              list(centre = 1:2, spread = c(1, 0)), matrix(1, 1, 2), matrix("a", 3, 2))
  for (scale in bad) {
    expect_error(kelpvane(scale = scale), "`scale` must be", class = "kelpvane_bad_argument")
  }
})

test_that("a scaled model given its radius takes stream times while it chooses its scale", {
  x <- rescaled_stream(1600, seed = 9)
  times <- 3 * seq_len(1600) + 0.5
  # Without fading, the model of the standardized stream given the radius
  # and the warm-up's points in the warm-up's order at the last one's time.
  still <- kelpvane(radius = 0.1, scale = TRUE, lambda = 0, gap = 200)
  update(still, x, time = times)
  z <- sweep(sweep(x, 2, still$centre), 2, still$spread, "/")
  plain <- kelpvane(radius = 0.1, lambda = 0, gap = 200)
  update(plain, z[c(reference_warmup_order(z[1:1000, ], 0.1), 1001:1600), ],
         time = c(rep(times[1000], 1000), times[1001:1600]))
  expect_identical(micro_clusters(still)[c("id", "weight")], micro_clusters(plain)[c("id", "weight")])
  whole <- kelpvane(radius = 0.1, scale = TRUE, lambda = 0.004, gap = 200)
  update(whole, x, time = times)
  # Saved while it buffers, reloaded, and fed the rest in another cut.
  m <- kelpvane(radius = 0.1, scale = TRUE, lambda = 0.004, gap = 200)
  update(m, x[1:400, ], time = times[1:400])
  expect_true(m$warming_up)
  expect_error(update(m, x[401, , drop = FALSE], time = times[399]), class = "kelpvane_bad_time")
  damaged <- snapshot_of(m)
  damaged$buffer_times <- rev(damaged$buffer_times)
  expect_error(update(model_from_snapshot(damaged), x[401, , drop = FALSE], time = times[401]),
               class = "kelpvane_corrupt_model")
  back <- saved_and_read(m)
  update(back, x[401:1600, ], time = times[401:1600])
  micro_clusters(back)
  expect_identical(model_state(back), model_state(whole))
  expect_error(update(kelpvane(scale = TRUE), x, time = times), "needs a model with a radius",
               class = "kelpvane_bad_time")
})
