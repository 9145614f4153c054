# A model depends on its points and their order only: however a stream is
# cut into update() calls or read in chunks, the model comes out the same,
# bit for bit, including when sweeps, halvings and reference moves fall on
# the cuts.

# Cuts 1:n into consecutive calls: many of one row, the others of random
# lengths.
random_cuts <- function(n, seed) {
  set.seed(seed)
  sizes <- integer()
  while (sum(sizes) < n) {
    sizes <- c(sizes, if (stats::runif(1) < 0.4) 1L else sample.int(60, 1))
  }
  sizes[length(sizes)] <- n - sum(sizes[-length(sizes)])
  split(seq_len(n), rep(seq_along(sizes), sizes))
}

fed_in_calls <- function(settings, points, calls, ...) {
  m <- do.call(kelpvane, settings)
  for (rows in calls) update(m, points[rows, , drop = FALSE], ...)
  m
}

settings_table <- list(
  "sweeps and halvings" = list(radius = 0.1, lambda = 0.05, gap = 7,
                               min_weight = 2, alpha = 0.1),
  "a sweep every point" = list(radius = 0.1, lambda = 1, gap = 1,
                               min_weight = 2, alpha = 0),
  "a reference move every point" = list(radius = 0.1, lambda = 64, gap = 1000,
                                        min_weight = 2, alpha = 0.1),
  "no fading" = list(radius = 0.1, lambda = 0, gap = 3, min_weight = 2,
                     alpha = 0.1)
)

test_that("a stream cut into random calls gives the model of one call", {
  points <- reference_stream(600, 2, seed = 3)
  for (name in names(settings_table)) {
    settings <- settings_table[[name]]
    whole <- fed_in_calls(settings, points, list(seq_len(nrow(points))))
    for (seed in 1:3) {
      cut <- fed_in_calls(settings, points, random_cuts(nrow(points), seed))
      info <- sprintf("%s, cuts %d", name, seed)
      expect_identical(cut$seen, whole$seen, info = info)
      expect_identical(step_state(micro_state(cut)),
                       step_state(micro_state(whole)), info = info)
    }
  }
})

test_that("a model choosing its radius, or its scale, gives the model of one call however cut", {
  # Nothing is fixed before the warm-up's 1,000 points are in: until then the
  # model is its buffer, and after, the choice made from those 1,000.
  points <- reference_stream(1300, 2, seed = 7)
  points[, 2] <- points[, 2] * 1000
  fed <- function(...) suppressWarnings(fed_in_calls(...))
  for (settings in list(list(lambda = 0.05, gap = 7),
                        list(radius = 0.3, scale = TRUE, lambda = 0.05, gap = 7))) {
    info <- if (is.null(settings$scale)) "radius chosen" else "scaled"
    whole <- fed(settings, points, list(seq_len(1300)))
    # What a reading shows halfway through the warm-up.
    half <- step_state(micro_state(fed(settings, points[1:500, ], list(1:500))))
    for (seed in 1:2) {
      cut <- fed(settings, points, random_cuts(1300, seed))
      expect_identical(model_state(cut), model_state(whole), info = info)
      half_cut <- fed(settings, points[1:500, ], random_cuts(500, seed))
      expect_identical(step_state(micro_state(half_cut)), half, info = info)
    }
  }
})

test_that("skipped rows do not change the model, whatever the calls", {
  points <- reference_stream(300, 2, seed = 4)
  bad <- c(1, 2, 50, 51, 52, 200, 300)
  dirty <- points
  dirty[bad, 1] <- c(NA, Inf, NaN, -Inf, NA, NA, Inf)
  settings <- settings_table[["sweeps and halvings"]]
  clean <- fed_in_calls(settings, points[-bad, ], list(seq_len(300 - length(bad))))
  cut <- fed_in_calls(settings, dirty, random_cuts(300, 5), skip_invalid = TRUE)
  expect_identical(c(cut$seen, cut$skipped), c(clean$seen, length(bad)))
  expect_identical(step_state(micro_state(cut)), step_state(micro_state(clean)))
})

test_that("a file read in chunks of 1 or 7 rows gives the model of one chunk", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  utils::write.csv(as.data.frame(reference_stream(500, 3, seed = 6)), path,
                   row.names = FALSE)
  settings <- list(radius = 0.2, lambda = 0.05, gap = 7, min_weight = 2,
                   alpha = 0.1)
  models <- lapply(c(1, 7, 10000), function(size) {
    m <- do.call(kelpvane, settings)
    update(m, path, chunk_size = size, progress = FALSE)
    m
  })
  for (m in models[1:2]) {
    expect_identical(m$seen, 500)
    expect_identical(step_state(micro_state(m)), step_state(micro_state(models[[3]])))
  }
})

test_that("rows fed one at a time give the model of one call, however their columns are given", {
  points <- reference_stream(1100, 2, seed = 6)
  colnames(points) <- c("a", "b")
  # Named as the model's coordinates, unnamed, and in another order (the
  # careful way, which matches names); with a given radius and while the
  # model chooses its own.
  rows <- list(
    named = function(i) points[i, , drop = FALSE],
    unnamed = function(i) unname(points[i, , drop = FALSE]),
    reordered = function(i) points[i, 2:1, drop = FALSE]
  )
  for (radius in list(0.1, NULL)) {
    whole <- kelpvane(radius = radius, lambda = 0.05, gap = 7)
    update(whole, points)
    for (way in names(rows)) {
      m <- kelpvane(radius = radius, lambda = 0.05, gap = 7)
      update(m, points[1, , drop = FALSE])
      for (i in 2:nrow(points)) update(m, rows[[way]](i), progress = FALSE)
      expect_identical(model_state(m), model_state(whole), info = way)
    }
  }
  # A refused row is refused as in a batch, and changes nothing.
  before <- model_state(whole)
  expect_error(update(whole, matrix(c(NA, 1), 1, dimnames = list(NULL, c("a", "b")))),
               "Row 1 of `x` has a missing", class = "kelpvane_bad_input")
  expect_identical(model_state(whole), before)
  # So is a flag that is not TRUE or FALSE, before the row is looked at.
  for (flags in list(list(skip_invalid = NA), list(progress = "no"))) {
    expect_error(do.call(update, c(list(whole, points[1, , drop = FALSE]), flags)),
                 class = "kelpvane_bad_argument")
  }
  expect_identical(model_state(whole), before)
})
