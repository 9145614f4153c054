# Two centers 1.5 apart (radius 1) joined by the point between them, and a
# third far away that stays weak.
summary_fixture <- data.frame(east = c(0, 1.5, 0.75, 10), north = c(0, 0, 0, 1))

test_that("print(), format() and str() show the dimension and the coordinates", {
  m <- model_after(summary_fixture, lambda = 0, min_weight = 1, alpha = 0.5)
  expect_output(print(m), "dimension 2: east, north")
  expect_output(print(m), "micro-clusters: 3 (2 strong, 1 weak)", fixed = TRUE)
  expect_identical(
    format(m),
    "<kelpvane model: 2-D (east, north), 4 points, 3 micro-clusters, 1 macro-cluster>"
  )
  expect_output(str(m), "$ coordinates   : chr [1:2] \"east\" \"north\"", fixed = TRUE)
  # Inside a list, str() indents the model like any other element.
  expect_output(str(list(model = m)), "..$ radius", fixed = TRUE)

  empty <- kelpvane(radius = 1)
  expect_output(print(empty), "dimension: not yet fixed")
  expect_match(format(empty), "no points yet, radius = 1")

  many <- model_after(matrix(0, 1, 30))
  expect_output(print(many), "dimension 30: x1, x2, x3, x4, x5, x6, x7, x8 and 22 more",
                fixed = TRUE)
})

test_that("summary() keeps its own columns apart from the coordinates", {
  m <- model_after(summary_fixture, lambda = 0, min_weight = 1, alpha = 0.5)
  s <- summary(m)
  expect_identical(s$coordinates, c("east", "north"))
  expect_named(s$macro, c("macro", "micro_clusters", "weight", "east", "north"))
  expect_equal(s$macro$weight, 4)
  expect_equal(s$macro$east, 0.75)
  expect_output(print(s), "kelpvane model of dimension 2: east, north")

  none <- summary(model_after(summary_fixture, min_weight = 100))
  expect_equal(nrow(none$macro), 0)
  expect_named(none$macro, c("macro", "micro_clusters", "weight", "east", "north"))
})

test_that("tidy(), glance() and augment() give the micro-clusters, one row and the data", {
  m <- model_after(summary_fixture, lambda = 0, min_weight = 1, alpha = 0.5)
  expect_identical(tidy(m), micro_clusters(m))
  one_row <- glance(m)
  expect_equal(nrow(one_row), 1)
  expect_equal(
    unlist(one_row[c("seen", "dimension", "micro_clusters", "strong", "weak",
                     "macro_clusters", "radius")]),
    c(seen = 4, dimension = 2, micro_clusters = 3, strong = 2, weak = 1,
      macro_clusters = 1, radius = 1)
  )
  data <- data.frame(site = c("a", "b", "c"), north = c(0, 0, 5),
                     east = c(0.1, 1.4, 0))
  augmented <- augment(m, data)
  expect_named(augmented, c("site", "north", "east", ".cluster"))
  expect_identical(augmented$.cluster, factor(c(1L, 1L, NA)))
  expect_identical(augment(m, as.matrix(data[3:2]))$.cluster, factor(c(1L, 1L, NA)))
  expect_equal(glance(kelpvane(radius = 1))$micro_clusters, 0)
})
