# A drifting, noisy stream with frequent sweeps and halvings, so that saving
# happens with centers renumbered, moved and faded, and relations halved.
stream <- simulate_stream(n = 3000, k = 3, drift = 0.002, noise = 0.1, seed = 7)
first <- stream[1:2000, 1:2]
rest <- stream[2001:3000, 1:2]
grid <- as.matrix(expand.grid(x1 = seq(-0.1, 1.1, by = 0.01),
                              x2 = seq(-0.1, 1.1, by = 0.01)))

fitted <- function() {
  m <- kelpvane(radius = 0.08, lambda = 0.005, gap = 150, min_weight = 2)
  update(m, first)
  m
}

test_that("a reloaded model holds the same clustering and predicts the same", {
  m <- fitted()
  back <- saved_and_read(m)
  expect_identical(model_state(back), model_state(m))
  expect_identical(micro_clusters(back), micro_clusters(m))
  expect_identical(macro_clusters(back), macro_clusters(m))
  expect_identical(predict(back, grid), predict(m, grid))
  expect_gt(length(unique(stats::na.omit(predict(m, grid)))), 1)
})

test_that("a reloaded model carries on exactly as the saved one", {
  m <- fitted()
  back <- saved_and_read(m)
  update(back, rest)
  update(m, rest)
  expect_identical(model_state(back), model_state(m))
  expect_identical(predict(back, grid), predict(m, grid))
  # Reloaded once more, it still goes on as the one that stayed in memory.
  again <- saved_and_read(back)
  update(again, first)
  update(m, first)
  expect_identical(model_state(again), model_state(m))
})

test_that("the saved model is not changed by what its reloaded copy does", {
  m <- fitted()
  before <- model_state(m)
  back <- saved_and_read(m)
  update(back, rest)
  expect_identical(model_state(m), before)
})

test_that("a model saved before its first point works after reloading", {
  back <- saved_and_read(kelpvane(radius = 0.08, lambda = 0.005, gap = 150))
  fresh <- kelpvane(radius = 0.08, lambda = 0.005, gap = 150)
  update(back, first)
  update(fresh, first)
  expect_identical(model_state(back), model_state(fresh))
})

test_that("a point near a moved center goes the same way after reloading", {
  # The second point pulls the center to 0.45; the third is within the radius
  # of it there, but not of where the center was created.
  m <- model_after(rbind(c(0, 0), c(0.9, 0)), lambda = 0)
  back <- saved_and_read(m)
  update(m, matrix(c(1.3, 0), 1))
  update(back, matrix(c(1.3, 0), 1))
  expect_identical(model_state(back), model_state(m))
  expect_equal(micro_clusters(m)$weight, 3)
})
