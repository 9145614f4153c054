# Two groups of points along x1, one point further away in x2, so that a
# swap of the coordinates changes which micro-cluster a point falls in.
columns_fixture <- data.frame(x1 = c(0, 0.2, 5, 5.1, 9), x2 = c(0, 0.1, 0, 0.1, 3))

test_that("named columns are matched to the coordinates by name", {
  m <- model_after(columns_fixture, min_weight = 1)
  query <- data.frame(x1 = c(0.1, 5, 9, 3), x2 = c(0, 0.1, 3, 9))
  expected <- predict(m, query)
  expect_false(identical(expected, predict(m, unname(as.matrix(query[2:1])))))
  expect_identical(predict(m, query[2:1]), expected)
  expect_identical(predict(m, as.matrix(query[2:1])), expected)
  expect_identical(predict(m, unname(as.matrix(query))), expected)

  # A second update() with the columns swapped changes the model as the
  # same points in the model's order do.
  swapped <- model_after(columns_fixture, min_weight = 1)
  update(m, query)
  update(swapped, as.matrix(query[2:1]))
  expect_identical(clustering_state(swapped), clustering_state(m))
})

test_that("columns other than the model's coordinates are ignored, missing ones refused", {
  m <- model_after(columns_fixture)
  points <- as.matrix(columns_fixture)
  expected <- predict(m, points)
  before <- model_state(m)
  extra <- list(cbind(points, x3 = 1), data.frame(when = Sys.Date(), points,
                                                  station = "a"))
  for (x in extra) {
    expect_identical(predict(m, x), expected)
    expect_identical(augment(m, x)$.cluster, factor(expected))
  }
  cases <- list(
    "other names" = list(data.frame(a = 1, b = 2), "Missing: \"x1\" and \"x2\""),
    "one missing" = list(data.frame(x1 = 1, x3 = 2), "Missing: \"x2\""),
    "repeated" = list(points[, c(1, 2, 1)], "Repeated: \"x1\""),
    "unnamed, too few" = list(unname(points[, 1, drop = FALSE]), "has 1 column, but the model has dimension 2"),
    "unnamed, too many" = list(matrix(1, 1, 3), "has 3 columns, but the model has dimension 2")
  )
  for (name in names(cases)) {
    x <- cases[[name]][[1]]
    for (verb in c("update", "predict")) {
      error <- expect_error(
        if (verb == "update") update(m, x) else predict(m, x),
        cases[[name]][[2]], fixed = TRUE, class = "kelpvane_bad_columns",
        info = paste(verb, name)
      )
      expect_match(conditionMessage(error),
                   "The coordinates: \"x1\" and \"x2\"", fixed = TRUE,
                   info = paste(verb, name))
    }
  }
  expect_identical(model_state(m), before)
  update(m, extra[[2]])
  expect_equal(m$seen, 2 * nrow(points))
})

test_that("the first update() refuses names that cannot be coordinates", {
  named <- function(...) matrix(1, 1, 2, dimnames = list(NULL, c(...)))
  cases <- list(
    "NA" = list(named("a", NA), "Column 2 has no name"),
    "empty" = list(named("", ""), "Columns 1 and 2 have no name"),
    "repeated" = list(named("a", "a"), "Repeated: \"a\""),
    "id" = list(named("id", "b"), "Taken by the model's own columns: \"id\""),
    "weight and macro" = list(data.frame(weight = 1, macro = 2),
                              "Taken by the model's own columns: \"weight\" and \"macro\""),
    "micro_clusters" = list(named("micro_clusters", "b"), "\"micro_clusters\"")
  )
  for (name in names(cases)) {
    m <- kelpvane(radius = 1)
    expect_error(update(m, cases[[name]][[1]]), cases[[name]][[2]], fixed = TRUE,
                 class = "kelpvane_bad_columns", info = name)
    expect_null(m$coordinates, info = name)
  }
})

test_that("columns = chooses the coordinates, in its order, and other columns are never read", {
  s <- simulate_stream(n = 200, k = 2, noise = 0, seed = 1)
  s$when <- as.POSIXct("2026-01-01", tz = "UTC") + seq_len(200)
  s$station <- "north"
  m <- kelpvane(radius = 0.1)
  expect_error(update(m, s), "for instance with `columns = c(\"x1\", \"x2\")` in `update()` or `x[c(\"x1\", \"x2\")]`",
               fixed = TRUE, class = "kelpvane_bad_input")
  expect_equal(m$seen, 0)
  update(m, s, columns = c("x2", "x1"))
  expect_identical(m$coordinates, c("x2", "x1"))
  selected <- kelpvane(radius = 0.1)
  update(selected, s[c("x2", "x1")])
  expect_identical(learnt(m), learnt(selected))
  # The model's coordinates are the default from then on.
  update(m, s)
  update(m, s, columns = c("x1", "x2"))
  expect_equal(m$seen, 600)
  expect_identical(predict(m, s, columns = c("x1", "x2")), predict(m, s[c("x2", "x1")]))
  expect_identical(augment(m, s)$.cluster, factor(predict(m, s)))
  cases <- list(
    list(c("x1", "x3"), "`columns` must name the model's coordinates", "kelpvane_bad_columns"),
    list("x1", "`columns` must name the model's coordinates", "kelpvane_bad_columns"),
    list(c("x1", "x1"), "`columns` must be NULL or distinct column names", "kelpvane_bad_argument"),
    list(c("x1", NA), "`columns` must be NULL or distinct column names", "kelpvane_bad_argument"),
    list(1:2, "`columns` must be NULL or distinct column names, not an integer vector", "kelpvane_bad_argument")
  )
  for (case in cases) {
    expect_error(update(m, s, columns = case[[1]]), case[[2]], fixed = TRUE,
                 class = case[[3]])
    expect_error(predict(m, s, columns = case[[1]]), case[[2]], fixed = TRUE,
                 class = case[[3]])
  }
  empty <- kelpvane(radius = 0.1)
  expect_error(update(empty, s, columns = c("x1", "nowhere")), "Missing: \"nowhere\"",
               class = "kelpvane_bad_columns")
  expect_error(update(empty, data.frame(id = 1, x = 2), columns = c("id", "x")),
               "Taken by the model's own columns: \"id\"", class = "kelpvane_bad_columns")
  expect_null(empty$coordinates)
})

test_that("evaluate_stream() reads the coordinates it is given and the labels", {
  s <- simulate_stream(n = 300, k = 2, noise = 0, seed = 1)
  s$station <- "north"
  path <- tempfile(fileext = ".csv")
  utils::write.csv(s, path, row.names = FALSE)
  plain <- evaluate_stream(kelpvane(radius = 0.1), s[c("x1", "x2", "label")],
                           labels = "label", window = 100)
  for (x in list(s, path)) {
    m <- kelpvane(radius = 0.1)
    expect_equal(evaluate_stream(m, x, labels = "label", window = 100,
                                 columns = c("x1", "x2")), plain)
    expect_identical(m$coordinates, c("x1", "x2"))
  }
})

test_that("0-row input changes nothing and predicts nothing", {
  empty <- kelpvane(radius = 1)
  update(empty, columns_fixture[0, ])
  expect_null(empty$coordinates)

  m <- model_after(columns_fixture)
  before <- model_state(m)
  for (x in list(columns_fixture[0, ], columns_fixture[0, 2:1], matrix(0, 0, 2))) {
    expect_identical(update(m, x), m)
    expect_identical(predict(m, x), integer(0))
  }
  expect_identical(model_state(m), before)
})
