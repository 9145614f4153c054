# The per-point step on small streams whose outcome can be worked out by
# hand. Radius 1 throughout.

state_after <- function(points, ...) {
  micro_state(model_after(points, ...))
}
micro_state <- getFromNamespace("micro_state", "kelpvane")

test_that("the first point becomes a center of weight 1 at the point", {
  for (lambda in c(0, 0.01, 1, 64)) {
    s <- state_after(matrix(c(1e6 + 0.1, -3), 1), lambda = lambda, gap = 1)
    expect_identical(s$id, 1, label = lambda)
    expect_identical(unname(s$centers), matrix(c(1e6 + 0.1, -3), 1), label = lambda)
    expect_equal(s$weight, 1, label = lambda)
  }
})

test_that("weights fade from the first point on, also with a sweep after every point", {
  # Far apart points, one center each. With gap = 1 a sweep follows every
  # point and removes what has faded below 2^-lambda.
  far <- cbind(10 * (0:3), 0)
  s <- state_after(far, lambda = 1, gap = 1)
  expect_identical(s$id, c(3, 4))
  expect_equal(s$weight, c(0.5, 1))
})

test_that("lambda = 64 fades a weight to nothing one point later", {
  s <- state_after(rbind(c(0, 0), c(0, 0), c(0.5, 0)), lambda = 64)
  # Each point adds 1 to a weight faded by 2^-64 since the last one.
  expect_identical(s$id, 1)
  expect_equal(s$weight, 1)
  expect_true(all(is.finite(s$centers)))
})

test_that("a center found is pulled and both found are related; a move too close is blocked", {
  cases <- list(
    # Pulled to 0.25 and 1.25, exactly the radius apart: both move.
    "apart" = list(c(1.5, 0.75), c(0.25, 1.25)),
    # Pulled to 0.2 and 1, closer than the radius: neither moves.
    "blocked" = list(c(1.2, 0.6), c(0, 1.2))
  )
  for (name in names(cases)) {
    x <- cases[[name]][[1]]
    s <- state_after(cbind(c(0, x), 0), lambda = 0)
    expect_equal(s$centers[, 1], cases[[name]][[2]], info = name)
    expect_identical(s$weight, c(2, 2), info = name)
    expect_identical(s$relations, data.frame(a = 1L, b = 2L, weight = 1),
                     info = name)
  }
})

test_that("a pulled center is found at its new position by the next point", {
  # The second point pulls the center from 0 to 0.45; the third lies within
  # the radius of 0.45, not of 0.
  s <- state_after(rbind(c(0, 0), c(0.9, 0), c(1.3, 0)), lambda = 0)
  expect_identical(s$id, 1)
  expect_identical(s$weight, 3)
})

test_that("a sweep removes a faded center with its relations and ids are never reused", {
  # Centers 1 and 2 are related through the point between them; then only
  # center 1's neighbourhood gets points, so center 2 fades out.
  points <- rbind(c(0, 0), c(1.5, 0), c(0.75, 0), matrix(c(-0.5, 0), 12, 2, byrow = TRUE),
                  c(10, 0))
  s <- state_after(points, lambda = 0.5, gap = 4, min_weight = 0, alpha = 0)
  expect_identical(s$id, c(1, 3))
  expect_identical(nrow(s$relations), 0L)
  m <- model_after(points, lambda = 0.5, gap = 4)
  update(m, matrix(c(20, 0), 1))
  expect_identical(micro_state(m)$id, c(1, 3, 4))
})

test_that("relations are halved once per half-life and dropped below the floor", {
  # One pair seen together at every point, then apart.
  between <- rbind(c(0, 0), c(1.5, 0), matrix(c(0.75, 0), 3, 2, byrow = TRUE))
  # The floor alpha * min_weight * 2^(-2 * lambda * gap) is 0.75; no sweep
  # comes before t = 20.
  m <- model_after(between, lambda = 0.25, gap = 20, min_weight = 768, alpha = 1)
  expect_identical(m$relation_floor, 0.75)
  s <- micro_state(m)
  # Incremented at t = 3, 4 and 5, halved at t = 4 after its increment:
  # stored (1 + 1) / 2 + 1 = 2, read as 2 * 2^(1 - 0.25 * 5).
  expect_equal(s$relations$weight, 2 * 2^(1 - 1.25))
  update(m, matrix(c(50, 0), 8, 2, byrow = TRUE))
  # Halved at t = 8 to 1, kept; at t = 12 to 0.5, below the floor.
  expect_identical(nrow(micro_state(m)$relations), 0L)
})

test_that("weights stay exact when the reference time moves between sweeps", {
  # lambda * 64 points reaches the reference limit long before the sweep.
  m <- model_after(matrix(0, 300, 2), lambda = 1, gap = 1e6)
  expect_equal(micro_state(m)$weight, 2)
  m <- model_after(rbind(c(0, 0), matrix(c(9, 0), 299, 2, byrow = TRUE)),
                   lambda = 0.1, gap = 1e6)
  expect_equal(micro_state(m)$weight, c(2^(-0.1 * 299), 1 / (1 - 2^-0.1) * (1 - 2^(-0.1 * 299))))
})

test_that("predict() finds the strong micro-cluster a brute-force scan finds", {
  set.seed(3)
  for (d in c(1, 2, 5)) {
    m <- kelpvane(radius = 0.1, lambda = 0, min_weight = 0.8)
    points <- matrix(runif(300 * d), ncol = d)
    # Ten places seen often enough to be strong, in two rows of five 1.5
    # radii apart, so that reaches follow the spacing.
    places <- matrix(0.5, 10, d)
    places[, 1] <- 0.2 + 0.15 * (0:4) + rep(c(0, if (d == 1) 1 else 0), each = 5)
    if (d > 1) places[6:10, 2] <- 0.9
    update(m, rbind(points, places[rep(1:10, 10), , drop = FALSE]))
    s <- micro_state(m)
    strong <- !is.na(s$label)
    expect_true(any(strong) && !all(strong), info = d)
    # The strong centers themselves, points between them, and far points.
    x <- rbind(s$centers[1:3, , drop = FALSE], matrix(runif(200 * d, -0.2, 1.2), ncol = d),
               matrix(5, 1, d))
    x[4, 1] <- NA
    centers <- s$centers[strong, , drop = FALSE]
    labels <- s$label[strong]
    # The reach of each strong micro-cluster: 2 radii plus the distance to
    # the nearest strong one of its macro-cluster among its 5 nearest, up
    # to 2 radii.
    gaps <- as.matrix(stats::dist(centers))
    diag(gaps) <- Inf
    reach <- vapply(seq_len(nrow(centers)), function(i) {
      near <- order(gaps[i, ])[seq_len(min(5, nrow(centers) - 1))]
      same <- near[labels[near] == labels[i]]
      0.2 + min(if (length(same)) min(gaps[i, same]) else 0, 0.2)
    }, 0)
    brute <- function(rule) {
      apply(x, 1, function(point) {
        d2 <- colSums((t(centers) - point)^2)
        best <- which.min(d2)
        if (length(best) == 0) return(NA_integer_)
        near <- switch(rule, radius = d2[best] < 0.1^2, nearest = TRUE,
                       reach = d2[best] < 0.1^2 || sqrt(d2[best]) < reach[best])
        if (near) labels[best] else NA_integer_
      })
    }
    for (rule in c("radius", "nearest", "reach")) {
      expect_identical(predict(m, x, assign = rule), brute(rule), info = paste(d, rule))
    }
  }
})

test_that("data far from the origin clusters as data near it", {
  s <- simulate_stream(n = 3000, k = 3, noise = 0.02, seed = 8)
  x <- as.matrix(s[, 1:2])
  near <- kelpvane(radius = 0.035, lambda = 0.001, gap = 500)
  update(near, x)
  base <- micro_state(near)
  for (offset in c(1e5, 1e6, 1e7)) {
    far <- kelpvane(radius = 0.035, lambda = 0.001, gap = 500)
    update(far, x + offset)
    moved <- micro_state(far)
    expect_identical(moved$id, base$id, info = offset)
    expect_equal(moved$centers - offset, base$centers, tolerance = 1e-6, info = offset)
    expect_identical(predict(far, x + offset), predict(near, x), info = offset)
  }
})

test_that("without a radius the model buffers points until they decide one, however they come", {
  warmup <- getFromNamespace("radius_warmup", "kelpvane")
  set.seed(9)
  # The first warm-up's worth of points are all one point: the buffer doubles.
  x <- rbind(matrix(0.5, warmup, 2), matrix(runif(4 * warmup), ncol = 2))
  whole <- kelpvane(radius = NULL, lambda = 0.01, gap = 100)
  update(whole, x[1:(1.5 * warmup), ])
  expect_true(whole$warming_up)
  # Until the buffer fills, readings show the radius of what it holds.
  expect_identical(whole$radius, reference_radius(x[1:(1.5 * warmup), ]))
  update(whole, x[-(1:(1.5 * warmup)), ])
  expect_false(whole$warming_up)
  expect_identical(whole$radius, reference_radius(x[1:(2 * warmup), ]))
  cut <- kelpvane(radius = NULL, lambda = 0.01, gap = 100)
  for (rows in split(seq_len(nrow(x)), cumsum(seq_len(nrow(x)) %in% c(2, 999, 1001, 2000)))) {
    update(cut, x[rows, , drop = FALSE])
  }
  expect_identical(model_state(cut), model_state(whole))
  # Its end places the buffered points together: without fading, as a
  # model given the radius and their rows in the warm-up's order.
  ended <- kelpvane(radius = NULL, lambda = 0, gap = 100)
  update(ended, x[1:(2 * warmup), ])
  given <- kelpvane(radius = whole$radius, lambda = 0, gap = 100)
  update(given, x[reference_warmup_order(x[1:(2 * warmup), ], whole$radius), ])
  placed <- c("id", "centers", "weight", "recent_weight", "relations")
  expect_identical(micro_state(given)[placed], micro_state(ended)[placed])
})

test_that("a warm-up of one repeated point ends after a bounded number of points", {
  largest <- 8000
  x <- matrix(c(2, -1), largest + 500, 2, byrow = TRUE)
  whole <- kelpvane(lambda = 0)
  expect_warning(update(whole, x), "all one point", class = "kelpvane_constant_warmup")
  # The warning comes with the point that ends the warm-up, however the
  # stream is cut.
  cut <- kelpvane(lambda = 0)
  expect_no_warning(update(cut, x[1:(largest - 1), ]))
  expect_warning(update(cut, x[largest:(largest + 500), ]),
                 class = "kelpvane_constant_warmup")
  expect_identical(model_state(cut), model_state(whole))
  expect_identical(c(whole$radius, whole$warming_up), c(1, FALSE))
  expect_identical(micro_clusters(whole)[c("id", "x1", "x2", "weight")],
                   data.frame(id = 1, x1 = 2, x2 = -1, weight = largest + 500))
})

test_that("a radius whose square underflows still joins identical points only", {
  for (radius in c(1e-160, 1e-200, 5e-324)) {
    m <- kelpvane(radius = radius, lambda = 0)
    update(m, rbind(c(1, 1), c(1, 1), c(2, 1), c(1, 1)))
    expect_identical(micro_clusters(m)$weight, c(3, 1), info = radius)
  }
})
