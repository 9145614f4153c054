# Radii that fit the clusters' own spread, the warning when recent points
# no longer fit the radius, and a radius that adapts to them.

# Rows of well-separated clusters in a random order, with their labels.
clusters_of <- function(centres, per_cluster, sd) {
  label <- rep(seq_len(nrow(centres)), each = per_cluster)
  sd <- rep(rep_len(sd, nrow(centres)), each = per_cluster)
  x <- centres[label, ] + matrix(rnorm(length(label) * 2), ncol = 2) * sd
  rows <- sample.int(length(label))
  list(x = x[rows, ], label = label[rows])
}

lattice_of <- function(side) {
  as.matrix(expand.grid(seq_len(side), seq_len(side)))
}

# A 4-cluster stream whose coordinates are multiplied by `factor` from point
# `at` on.
units_change <- function(n, at, factor, seed) {
  s <- simulate_stream(n, k = 4, d = 2, seed = seed)
  x <- as.matrix(s[c("x1", "x2")])
  x[at:n, ] <- x[at:n, ] * factor
  list(x = x, label = s$label)
}

test_that("many clusters, and a dense one beside sparse ones, keep apart without k at the local radius", {
  shapes <- list(
    "36 on a lattice" = list(draw = function() clusters_of(lattice_of(6), 150, 0.1),
                             ari = 0.95),
    "64 on a lattice" = list(draw = function() clusters_of(lattice_of(8), 150, 0.1),
                             ari = 0.95),
    # Split, the sparse one may be; joined to another, none may be.
    "unequal densities" = list(draw = function() {
      clusters_of(rbind(c(0, 0), c(0, 1), c(1, 0)), 2000, c(0.01, 0.03, 0.1))
    }, purity = 0.98)
  )
  for (name in names(shapes)) {
    for (seed in 1:3) {
      set.seed(seed)
      s <- shapes[[name]]$draw()
      m <- kelpvane(radius = suggest_radius(s$x[1:1000, ], rule = "local"))
      update(m, s$x)
      found <- predict(m, s$x)
      info <- paste(name, "seed", seed)
      if (!is.null(shapes[[name]]$ari)) {
        expect_gte(adjusted_rand_index(found, s$label), shapes[[name]]$ari, label = info)
      }
      if (!is.null(shapes[[name]]$purity)) {
        counts <- table(found, s$label)
        purity <- sum(apply(counts, 1, max)) / sum(counts)
        expect_gte(purity, shapes[[name]]$purity, label = info)
      }
    }
  }
})

test_that("points that no longer fit the radius warn once, naming the share, and change nothing", {
  s <- units_change(6000, 3001, 10, seed = 1)
  m <- kelpvane()
  expect_warning(update(m, s$x[1:3000, ]), NA)
  expect_warning(update(m, s$x[3001:4500, ]),
                 "of the 500 points before clock 3,500 found no micro-cluster within the radius",
                 class = "kelpvane_radius_misfit")
  # Once in the model's life, also after it was saved.
  back <- saved_and_read(m)
  expect_warning(update(back, s$x[4501:6000, ] * 10), NA)
  # A radius that is given is kept, and warned about the same way.
  given <- kelpvane(radius = m$radius)
  expect_warning(update(given, s$x), class = "kelpvane_radius_misfit")
  expect_identical(given$radius, m$radius)
  # The warning is the only difference a warning makes.
  quiet <- kelpvane()
  suppressWarnings(update(quiet, s$x[1:4500, ]))
  expect_identical(model_state(quiet), model_state(m))
})

test_that("an adaptive radius recovers from a change of units within a few windows", {
  for (factor in c(10, 0.1, 1)) {
    for (seed in 1:3) {
      s <- units_change(16000, 6001, factor, seed)
      m <- kelpvane(radius = "adaptive")
      scores <- expect_warning(
        evaluate_stream(m, s$x, labels = s$label, window = 1000), NA
      )
      info <- paste("factor", factor, "seed", seed)
      # From window 11, the fifth after the change.
      expect_gte(min(scores$ari[11:16]), 0.9, label = info)
      # Points that fit the radius keep it; points spread wider choose one
      # that fits them. (Divided by 10, these clusters stay apart at the
      # radius chosen first, and keep it.)
      if (factor == 1) expect_identical(m$radius, suggest_radius(s$x[1:1000, ]), label = info)
      if (factor == 10) {
        after <- suggest_radius(s$x[-(1:6000), ], sample = 1000)
        expect_lt(abs(log(m$radius / after)), log(2), label = info)
      }
    }
  }
})

test_that("re-forming at a larger radius keeps every micro-cluster's weight", {
  s <- units_change(6000, 3001, 10, seed = 2)
  m <- kelpvane(radius = "adaptive", lambda = 0)
  update(m, s$x[1:3000, ])
  before <- m$radius
  # Feeding one point at a time finds the point at which the radius changes.
  for (i in 3001:6000) {
    total <- sum(micro_clusters(m)$weight)
    count <- nrow(micro_clusters(m))
    update(m, s$x[i, , drop = FALSE])
    if (m$radius != before) break
  }
  expect_gt(m$radius, 5 * before)
  expect_lt(nrow(micro_clusters(m)), count)
  # The point itself adds one to each micro-cluster that takes it in.
  added <- sum(micro_clusters(m)$weight) - total
  expect_gte(added, 1)
  expect_lte(added, nrow(micro_clusters(m)))
  expect_equal(added, round(added))
})

test_that("a saved adaptive model reads back and carries on bit for bit", {
  s <- units_change(6000, 3001, 10, seed = 3)
  for (cut in c(2000, 3800, 4600)) {
    m <- kelpvane(radius = "adaptive")
    update(m, s$x[1:cut, ])
    back <- saved_and_read(m)
    expect_identical(model_state(back), model_state(m), info = cut)
    update(m, s$x[-(1:cut), ])
    update(back, s$x[-(1:cut), ])
    expect_identical(model_state(back), model_state(m), info = cut)
    expect_true(back$adaptive)
  }
  # Cut anywhere, the stream gives the same model.
  whole <- kelpvane(radius = "adaptive")
  update(whole, s$x)
  expect_identical(model_state(whole), model_state(m))
  expect_output(print(whole), "alpha = 0.1, adaptive = TRUE", fixed = TRUE)
})
