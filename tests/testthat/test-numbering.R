# The numbering of the native model on its own.
number_groups <- function(groups, previous, weight, next_label) {
  native("MacroNumbers", groups, previous, weight, next_label)
}

test_that("groups take the previous numbers they share the most weight with", {
  cases <- list(
    "first reading" = list(groups = c(5, 5, NA, 2), previous = NA, weight = 1,
                           next_label = 1L, label = c(1, 1, NA, 2), next_after = 3),
    "kept whatever the group ids" = list(groups = c(2, 2, 1), previous = c(1, 1, 2),
                                         weight = 1, next_label = 3L,
                                         label = c(1, 1, 2), next_after = 3),
    "a new micro-cluster joins" = list(groups = c(1, 1, 2), previous = c(2, NA, NA),
                                       weight = 1, next_label = 3L,
                                       label = c(2, 2, 3), next_after = 4),
    "merged, the lighter part first" = list(groups = c(1, 1, 1), previous = c(1, 2, 2),
                                            weight = c(3, 2, 2), next_label = 3L,
                                            label = c(2, 2, 2), next_after = 3),
    "merged, the heavier part first" = list(groups = c(1, 1, 1), previous = c(1, 2, 2),
                                            weight = c(5, 2, 2), next_label = 3L,
                                            label = c(1, 1, 1), next_after = 3),
    "split" = list(groups = c(1, 2), previous = c(4, 4), weight = c(1, 3),
                   next_label = 5L, label = c(5, 4), next_after = 6),
    "tie to the lower number" = list(groups = c(1, 1), previous = c(2, 1),
                                     weight = 1, next_label = 3L,
                                     label = c(1, 1), next_after = 3),
    "numbers of vanished clusters are not given again" =
      list(groups = c(1, NA), previous = c(NA, 1), weight = 1, next_label = 3L,
           label = c(3, NA), next_after = 4),
    "no groups" = list(groups = c(NA, NA), previous = c(1, 2), weight = 1,
                       next_label = 3L, label = c(NA, NA), next_after = 3)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    n <- length(case$groups)
    numbered <- number_groups(case$groups, rep_len(as.integer(case$previous), n),
                              rep_len(case$weight, n), case$next_label)
    expect_identical(numbered$label, as.integer(case$label), info = name)
    expect_identical(numbered$next_label, as.integer(case$next_after), info = name)
  }
})

at <- function(x, n) matrix(x, n, 2, byrow = TRUE)

test_that("a cluster that becomes strong later takes a new number", {
  # Checkpoints at every point. C's micro-cluster, the first made, stays
  # weak while A and B become strong: numbering by first micro-cluster
  # would then renumber A and B.
  m <- kelpvane(radius = 1, lambda = 0, min_weight = 0.5, checkpoint = 1)
  update(m, rbind(at(c(10, 10), 1), at(c(0, 0), 8), at(c(5, 0), 8)))
  spots <- rbind(c(0, 0), c(5, 0), c(10, 10))
  labels <- predict(m, spots)
  expect_false(anyNA(labels[1:2]))
  expect_true(is.na(labels[3]))
  back <- saved_and_read(m)
  for (model in list(m, back)) {
    update(model, at(c(10, 10), 6))
    later <- predict(model, spots)
    expect_identical(later[1:2], labels[1:2])
    expect_false(later[3] %in% c(NA, labels))
    expect_identical(macro_clusters(model)$macro, later[c(3, 1, 2)])
  }
})

test_that("merged clusters keep the number of the heavier part, and numbers are not reused", {
  m <- kelpvane(radius = 1, lambda = 0, min_weight = 0.3, alpha = 0.5,
                macro = "relations", checkpoint = 1)
  update(m, rbind(at(c(0, 0), 3), at(c(1.5, 0), 6)))
  expect_identical(macro_clusters(m)$macro, c(1L, 2L))
  # Points that both absorb join them: 1 + k relation against weights 3 + k
  # and 6 + k.
  update(m, at(c(0.75, 0), 6))
  expect_identical(macro_clusters(m)$macro, c(2L, 2L))
  update(m, at(c(10, 10), 3))
  expect_identical(macro_clusters(m)$macro, c(2L, 2L, 3L))
  expect_output(print(m), "macro-clusters: 2")
})

test_that("numbers stay with their micro-clusters when a sweep removes others", {
  m <- kelpvane(radius = 1, lambda = 0.1, gap = 10, min_weight = 0.5, checkpoint = 1)
  alternating <- rbind(c(0, 0), c(5, 0))[rep(1:2, 10), ]
  update(m, rbind(c(-5, 0), c(20, 20), alternating[1:8, ]))
  numbers <- predict(m, rbind(c(0, 0), c(5, 0)))
  expect_false(anyNA(numbers))
  expect_false(numbers[[1]] == numbers[[2]])
  update(m, alternating)
  # The faded micro-clusters ahead of them are gone.
  expect_equal(nrow(micro_clusters(m)), 2)
  expect_identical(predict(m, rbind(c(0, 0), c(5, 0))), numbers)
})

test_that("a stationary stream keeps its numbers across updates", {
  s <- simulate_stream(n = 6000, k = 3, noise = 0.05, seed = 1)
  centres <- t(sapply(1:3, function(j) colMeans(s[which(s$label == j), 1:2])))
  m <- kelpvane(radius = 0.06, lambda = 0.01, gap = 100)
  numbers <- sapply(split(seq_len(6000), rep(1:12, each = 500)), function(rows) {
    update(m, s[rows, 1:2])
    predict(m, centres)
  })
  expect_false(anyNA(numbers))
  expect_identical(numbers, matrix(numbers[, 1], 3, 12, dimnames = dimnames(numbers)))
})
