# Three separated blobs and two moons, with models that found the true
# clusters and models that did not.
validity_blobs <- function(seed) {
  s <- simulate_stream(n = 2000, k = 3, seed = seed)
  as.matrix(s[, 1:2])
}

validity_moons <- function(seed) {
  set.seed(seed)
  upper <- sample(c(TRUE, FALSE), 2000, replace = TRUE)
  theta <- runif(2000, 0, pi)
  cbind(x1 = ifelse(upper, cos(theta), 1 - cos(theta)),
        x2 = ifelse(upper, sin(theta), 0.5 - sin(theta))) + rnorm(4000, sd = 0.05)
}

fitted_model <- function(x, ...) {
  m <- kelpvane(...)
  update(m, x)
  m
}

test_that("a model that found the true clusters scores above ones that did not", {
  for (seed in 1:3) {
    cases <- list(
      list(x = validity_blobs(seed), found = list(k = 3),
           missed = list(list(k = 1), list(k = 2), list(k = 6))),
      list(x = validity_moons(seed), found = list(k = 2),
           missed = list(list(k = 2, macro = "kmeans"), list(k = 4)))
    )
    for (case in cases) {
      found <- glance(do.call(fitted_model, c(list(case$x), case$found)))$validity
      expect_gt(found, 0)
      expect_lte(found, 1)
      for (setting in case$missed) {
        missed <- glance(do.call(fitted_model, c(list(case$x), setting)))$validity
        expect_gte(missed, -1)
        expect_lt(missed, found, label = paste(deparse(setting), "seed", seed))
      }
    }
  }
})

test_that("the score is the one computed over all pairs, in the model's units", {
  blobs <- validity_blobs(1)
  stretched <- blobs
  stretched[, 2] <- 100 * stretched[, 2]
  models <- list(
    "groups in pieces" = fitted_model(blobs, k = 2),
    "k-means on moons" = fitted_model(validity_moons(1), k = 2, macro = "kmeans"),
    "fading, density" = fitted_model(validity_moons(2), lambda = 0.01),
    "scaled" = fitted_model(stretched, scale = TRUE),
    "6-D" = fitted_model(as.matrix(simulate_stream(1500, k = 4, d = 6, seed = 2)[, 1:6]))
  )
  for (name in names(models)) {
    expect_equal(glance(models[[name]])$validity, validity_reference(models[[name]]),
                 tolerance = 1e-12, info = name)
  }
})

test_that("one macro-cluster scores -1, and no strong micro-clusters NA", {
  blobs <- validity_blobs(1)
  expect_identical(glance(fitted_model(blobs, k = 1))$validity, -1)
  expect_identical(glance(fitted_model(blobs, min_weight = 100))$validity, NA_real_)
  expect_identical(glance(kelpvane())$validity, NA_real_)
  # Still choosing its radius: the provisional model's macro-clusters.
  warming <- fitted_model(blobs[1:300, ])
  expect_true(warming$warming_up)
  expect_equal(glance(warming)$validity, validity_reference(warming), tolerance = 1e-12)
})

test_that("evaluate_stream() without labels scores each window's model", {
  blobs <- validity_blobs(2)
  m <- kelpvane(radius = 0.02)
  result <- evaluate_stream(m, blobs, window = 500)
  expect_named(result, c("seen", "micro_clusters", "strong", "macro_clusters",
                         "unassigned", "validity", "events"))
  expect_identical(result$validity[4], glance(m)$validity)
  expect_true(all(result$validity > 0.5))
  expect_identical(tidy(result)$validity, result$validity)
  expect_output(print(result), "validity 0\\.[0-9]{3}")
})
