# Two centers 1.5 apart (radius 1) joined by the point between them, and a
# third far away that stays weak.
summary_fixture <- data.frame(east = c(0, 1.5, 0.75, 10), north = c(0, 0, 0, 1))

# The numbers in printed text, in order, as R reads them (100,000 as 1e5).
numbers_in <- function(text) {
  found <- regmatches(text, gregexpr("[0-9][0-9,]*(\\.[0-9]+)?", text))
  as.numeric(gsub(",", "", unlist(found), fixed = TRUE))
}

# Models whose counts and settings all differ: one macro-cluster of two
# micro-clusters and a weak one; two macro-clusters and no weak one.
printed_models <- list(
  "joined, one weak" = list(
    data = summary_fixture,
    settings = list(lambda = 0, min_weight = 1, alpha = 0.5),
    counts = c(seen = 4, micro = 3, strong = 2, weak = 1, macro = 1, relations = 1),
    parameters = c(radius = 1, lambda = 0, gap = 500, min_weight = 1, alpha = 0.5)
  ),
  "apart, none weak" = list(
    data = data.frame(east = c(0, 0.5, 0, 0.5, 20, 20.5, 20, 20.5),
                      north = rep(c(0, 0, 0.5, 0.5), 2)),
    settings = list(lambda = 0, gap = 1e5, min_weight = 0.5, alpha = 0.25),
    counts = c(seen = 8, micro = 2, strong = 2, weak = 0, macro = 2, relations = 0),
    parameters = c(radius = 1, lambda = 0, gap = 1e5, min_weight = 0.5, alpha = 0.25)
  )
)

test_that("print(), summary() and format() give the model's counts and settings", {
  for (name in names(printed_models)) {
    case <- printed_models[[name]]
    m <- do.call(model_after, c(list(case$data), case$settings))
    counts <- case$counts
    expect_equal(numbers_in(capture.output(print(m))),
                 unname(c(counts[["seen"]], 2, counts[c("micro", "strong", "weak", "macro")],
                          case$parameters)), info = name)
    expect_equal(numbers_in(format(m)),
                 unname(c(2, counts[c("seen", "micro", "macro")])), info = name)
    # The lines above the table of macro-clusters (its heading and a row
    # for each).
    header <- utils::head(capture.output(print(summary(m))), -(counts[["macro"]] + 1))
    expect_equal(numbers_in(header),
                 unname(c(2, counts[["seen"]], 0,
                          counts[c("micro", "strong", "weak", "relations")],
                          case$parameters, counts[["macro"]])), info = name)
    expect_match(format(m), "east, north", fixed = TRUE, info = name)
    expect_output(print(m), "east, north", fixed = TRUE, info = name)
  }
})

test_that("print() and format() name at most the first coordinates, and a model without points", {
  m <- model_after(summary_fixture, lambda = 0, min_weight = 1, alpha = 0.5)
  expect_output(str(m), "$ coordinates   : chr [1:2] \"east\" \"north\"", fixed = TRUE)
  # Inside a list, str() indents the model like any other element.
  expect_output(str(list(model = m)), "..$ radius", fixed = TRUE)

  empty <- kelpvane(radius = 1)
  expect_equal(numbers_in(capture.output(print(empty))),
               c(0, 0, 0, 0, 0, 1, 0.00125, 500, 0.2, 0.1))
  expect_equal(numbers_in(format(empty)), c(1, 0.00125, 500, 0.2, 0.1))

  many <- model_after(matrix(0, 1, 30))
  printed <- capture.output(print(many))
  expect_match(printed, "x8", fixed = TRUE, all = FALSE)
  expect_false(any(grepl("x9", printed, fixed = TRUE)))
  expect_match(printed, "\\b22\\b", all = FALSE)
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

test_that("summary() counts and averages the micro-clusters that readers see", {
  # Faded weights, several macro-clusters of many members, three coordinates.
  s <- simulate_stream(n = 4000, k = 4, d = 3, noise = 0.05, seed = 5)
  m <- kelpvane(radius = 0.15, lambda = 0.001, gap = 500)
  update(m, s[, 1:3], progress = FALSE)
  summarised <- summary(m)
  state <- micro_state(m)
  strong <- !is.na(state$label)
  expect_identical(summarised[c("micro_clusters", "strong", "weak", "relations")],
                   list(micro_clusters = length(strong), strong = sum(strong),
                        weak = sum(!strong), relations = nrow(state$relations)))
  expect_gt(nrow(summarised$macro), 1)
  group <- state$label[strong]
  weight <- state$weight[strong]
  expect_identical(summarised$macro$macro, sort(unique(group)))
  expect_identical(summarised$macro$micro_clusters, as.vector(table(group), "integer"))
  expect_equal(summarised$macro$weight, as.vector(tapply(weight, group, sum)))
  for (j in colnames(state$centers)) {
    mean_j <- tapply(state$centers[strong, j] * weight, group, sum) / tapply(weight, group, sum)
    expect_equal(summarised$macro[[j]], as.vector(mean_j), info = j)
  }
})
