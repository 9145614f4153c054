test_that("parameters are validated, naming the argument and what it must be", {
  cases <- list(
    "radius negative" = list(list(radius = -1), "`radius` must be a positive finite number, NULL, \"local\" or \"adaptive\", not -1"),
    "radius infinite" = list(list(radius = Inf), "`radius` must be a positive finite number"),
    "radius text" = list(list(radius = "1"), "`radius` must be a positive finite number, NULL, \"local\" or \"adaptive\", not \"1\""),
    "radius vector" = list(list(radius = c(1, 2)), "not a double vector of length 2"),
    "lambda negative" = list(list(radius = 1, lambda = -0.1), "`lambda` must be a number from 0 to 64"),
    "lambda huge" = list(list(radius = 1, lambda = 2000), "`lambda` must be a number from 0 to 64, not 2,000"),
    "gap zero" = list(list(radius = 1, gap = 0), "`gap` must be a positive whole number"),
    "gap fraction" = list(list(radius = 1, gap = 2.5), "`gap` must be a positive whole number"),
    "gap large negative" = list(list(radius = 1, gap = -1e5), "not -100,000"),
    "gap large fraction" = list(list(radius = 1, gap = 123456.5), "not 123,456.5"),
    "min_weight NA" = list(list(radius = 1, min_weight = NA_real_), "`min_weight` must be a finite number at least 0"),
    "alpha above 1" = list(list(radius = 1, alpha = 1.5), "`alpha` must be a number between 0 and 1"),
    "k zero" = list(list(k = 0), "`k` must be a positive whole number or NULL, not 0"),
    "macro unknown" = list(list(macro = "ward"), "`macro` must be one of \"density\", \"relations\", \"kmeans\", \"joined\", \"hierarchy\", \"mixture\", \"mixture_merged\", or \"reach\", not \"ward\""),
    "kmeans without k" = list(list(macro = "kmeans"), "`macro` = \"kmeans\" needs `k`")
  )
  for (name in names(cases)) {
    args <- cases[[name]][[1]]
    expect_error(do.call(kelpvane, args), cases[[name]][[2]], fixed = TRUE,
                 class = "kelpvane_bad_argument", info = name)
  }
})

test_that("a new model prints its parameters and has no clusters", {
  m <- kelpvane(radius = 0.5, lambda = 0, gap = 10, min_weight = 1, alpha = 0.2)
  expect_output(print(m), "0 points seen")
  expect_output(print(m), "radius = 0.5, lambda = 0, gap = 10, min_weight = 1, alpha = 0.2",
                fixed = TRUE)
  expect_output(print(kelpvane(radius = 2500, lambda = 0.001, gap = 1e5)),
                "radius = 2,500, lambda = 0.001, gap = 100,000",
                fixed = TRUE)
  expect_equal(nrow(micro_clusters(m)), 0)
  expect_equal(nrow(macro_clusters(m)), 0)
})

test_that("a model made without a radius prints and refuses to predict before it has one", {
  m <- kelpvane()
  expect_identical(m$radius, NA_real_)
  # The default lambda in full: a prefix of it would match a truncated one.
  expect_output(print(m), "radius = NA, lambda = 0.00125, ", fixed = TRUE)
  expect_error(predict(m, matrix(1:4, 2)), class = "kelpvane_no_points")
})
