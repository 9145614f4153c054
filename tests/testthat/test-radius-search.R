test_that("radius search agrees with a brute-force scan across removals, moves and rebuilds", {
  set.seed(3)
  h <- centers_from_rows(matrix(sample(0:30, 400, replace = TRUE), ncol = 2))
  for (round in 1:5) {
    # Searches measure distances to the centers as of the last rebuild.
    seen <- all_centers(h)
    removed <- sample(rownames(seen), 10)
    native("RemovePoints", h, as.numeric(removed))
    live <- seen[!rownames(seen) %in% removed, , drop = FALSE]
    # Zero weights move a center found alone onto the query and keep the
    # others in place, so every center stays on the integer grid.
    weights <- weights_for(rownames(seen), 0)
    for (i in 1:40) {
      point <- sample(0:30, 2, replace = TRUE)
      radius <- sample(c(0.5, 2.5, 9.5, 40.5), 1)
      expect_identical(native("RadiusSearch", h, point, radius, weights),
                       brute_force_search(live, point, radius))
    }
    expect_false(identical(all_centers(h), live))
    native("AddPoint", h, sample(0:30, 2, replace = TRUE))
  }
})

test_that("the bound is strict, on the squared distance, and read from the first element only", {
  h <- centers_from_rows(rbind(c(0, 0), c(3, 0), c(0, 1.5), c(0.7, 0)))
  w <- weights_for(0:3, 1e6)
  found <- function(point, radius) native("RadiusSearch", h, point, radius, w)$indices
  expect_identical(found(c(0, 0), 9), c(0L, 3L, 2L))
  expect_identical(found(c(0, 0), 9.0001), c(0L, 3L, 2L, 1L))
  expect_identical(found(c(0, 0), c(1, 100)), c(0L, 3L))
  for (radius in c(0, -1, NA, NaN)) {
    expect_identical(found(c(0, 0), radius), integer(0), label = paste("radius", radius))
  }
  expect_identical(found(c(NA, 0), 100), integer(0))
})

test_that("results list ties in id order and truncate squared distances", {
  h <- centers_from_rows(rbind(c(1, 0), c(0, 1.5), c(-1, 0), c(0.7, 0), c(1e5, 0)))
  w <- weights_for(0:4, 1e9)
  expect_identical(native("RadiusSearch", h, c(0, 0), 2.5, w),
                   data.frame(indices = c(3L, 0L, 2L, 1L), dist = c(0L, 1L, 1L, 2L)))
  far <- native("RadiusSearch", h, c(0, 0), 1e11, w)
  expect_identical(far$dist[far$indices == 4L], NA_integer_)
})

test_that("no center found gives an empty frame and never reads the weights", {
  h <- native("CreateCenters", c(0, 0))
  expect_identical(native("RadiusSearch", h, c(5, 5), 1, 1),
                   data.frame(indices = integer(0), dist = integer(0)))
  expect_identical(native("GetPoint", h, 0, 2), c(0, 0))
})

test_that("found centers are pulled by their weights in single precision", {
  one <- function(center, weight, point) {
    h <- native("CreateCenters", center)
    native("RadiusSearch", h, point, 100, c("0" = weight))
    native("GetPoint", h, 0, length(center))
  }
  expect_identical(one(c(1, 3), 1, c(3, 5)), c(2, 4))
  expect_identical(one(c(1, 3), 3, c(3, 7)), c(1.5, 4))
  expect_identical(one(c(1, 3), 0, c(3, 5)), c(3, 5))

  # In double precision these would be 0.142857144134... and 0.499999996026...
  h <- centers_from_rows(rbind(0.1, 0.7))
  native("RadiusSearch", h, 0.4, 0.2, c("0" = 3, "1" = 0.25))
  expect_identical(native("GetPoint", h, 0, 1), 0.1428571492433548)
  expect_identical(native("GetPoint", h, 1, 1), 0.5)
})

test_that("pulled centers closer than the radius to another pulled center stay put", {
  # Both pulled halfway to the origin, to -0.5 and 0.5: one apart exactly.
  cases <- list(
    list(radius = 0.9, moved = TRUE),
    list(radius = 1, moved = TRUE),
    list(radius = 1.01, moved = FALSE)
  )
  for (case in cases) {
    h <- centers_from_rows(rbind(c(-0.75, 0), c(0.75, 0)))
    native("RadiusSearch", h, c(0, 0), case$radius, c("0" = 1, "1" = 1))
    expected <- if (case$moved) c(-0.5, 0.5) else c(-0.75, 0.75)
    expect_identical(all_centers(h)[, 1], c("0" = expected[1], "1" = expected[2]),
                     label = paste("radius", case$radius))
  }

  # 0 and 1 are pulled onto the query and block each other. Center 2 is
  # tested against their pulled positions, not their stored ones, and is
  # blocked by them although they do not move themselves.
  for (case in list(list(at = 0.922, moved = TRUE), list(at = 0.3, moved = FALSE))) {
    h <- centers_from_rows(rbind(c(0, 0.5), c(0, -0.5), c(0, case$at)))
    before <- all_centers(h)
    native("RadiusSearch", h, c(0, 0), 0.9, c("0" = 0, "1" = 0, "2" = 1e6))
    after <- all_centers(h)
    expect_identical(after[1:2, ], before[1:2, ])
    expect_identical(identical(after[3, ], before[3, ]), !case$moved,
                     label = paste("center 2 at", case$at))
  }
})

test_that("moves show in retrieval at once and in searches after the next insertion", {
  h <- centers_from_rows(rbind(c(0, 0), c(10, 10)))
  w <- c("0" = 0, "1" = 1)
  expect_identical(native("RadiusSearch", h, c(1, 0), 2, w)$dist, 1L)
  expect_identical(native("GetPoint", h, 0, 2), c(1, 0))
  expect_identical(native("RadiusSearch", h, c(3, 0), 10, w)$dist, 9L)
  native("AddPoint", h, c(-10, -10))
  expect_identical(native("RadiusSearch", h, c(3, 0), 10, w)$dist, 0L)
})

test_that("removed centers are neither found nor moved", {
  h <- centers_from_rows(rbind(c(0, 0), c(1, 0)))
  native("RemovePoints", h, 0)
  found <- native("RadiusSearch", h, c(0, 0), 5, c("1" = 0))
  expect_identical(found$indices, 1L)
  expect_identical(native("GetPoint", h, 0, 2), c(0, 0))
})

test_that("weights are found by the first matching name", {
  h <- native("CreateCenters", 0)
  native("RadiusSearch", h, 4, 100, c("1" = 5, "0" = 0, "0" = 1, "00" = 3))
  expect_identical(native("GetPoint", h, 0, 1), 4)

  h <- centers_from_rows(rbind(-0.75, 0.75))
  native("RadiusSearch", h, 0, 0.9, c("0" = 1, "0" = 3, "1" = 1))
  expect_identical(unname(all_centers(h, 1)[, 1]), c(-0.5, 0.5))

  h <- centers_from_rows(rbind(0, 10))
  w <- stats::setNames(c(seq_len(9999), 1023, 5), c(9999:1, 0, 0))
  native("RadiusSearch", h, 3, 16, w)
  expect_identical(native("GetPoint", h, 0, 1), 3 / 1024)
})

test_that("weights passed again and again are still found by the first matching name", {
  # A names vector seen in many searches in a row has its positions recorded;
  # each search must read the weight that the first matching name gives.
  after_searches <- function(rows, query, radius, weights, times = 15) {
    moved <- vapply(seq_len(times), function(i) {
      h <- centers_from_rows(rows)
      native("RadiusSearch", h, query, radius, weights)
      unname(all_centers(h, 1)[, 1])
    }, numeric(nrow(rows)))
    matrix(moved, nrow(rows))
  }
  reversed <- stats::setNames(c(seq_len(9999), 1023, 5), c(9999:1, 0, 0))
  cases <- list(
    "duplicates and leading zeros" = list(rbind(0), 4, 100, c("1" = 5, "0" = 0, "0" = 1, "00" = 3), 4),
    "names in reverse, duplicate last" = list(rbind(0, 10), 3, 16, reversed, c(3 / 1024, 10)),
    "id beyond the vector's length" = list(rbind(0, 10), 9, 4, c("1" = 0), c(0, 9))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    moved <- after_searches(case[[1]], case[[2]], case[[3]], case[[4]])
    expect_identical(moved, matrix(case[[5]], nrow(case[[1]]), 15), label = name)
  }

  # A recorded names vector that R has since collected must not be mistaken
  # for a new one at the same address.
  for (k in 1:3) {
    ids <- sample(0:999)
    w <- stats::setNames(as.numeric(ids == 0), ids)
    expect_identical(after_searches(rbind(0, 50), 1, 4, w), matrix(c(0.5, 50), 2, 15))
    rm(w)
    gc()
  }

  h <- centers_from_rows(rbind(0, 1))
  missing_one <- c("0" = 1)
  for (i in 1:15) {
    expect_error(native("RadiusSearch", h, 0.5, 4, missing_one), "^index out of bounds$")
  }
})

test_that("bad weights and queries fail before any center moves", {
  setup <- function() centers_from_rows(rbind(c(0, 0), c(3, 0)))
  both <- c(1.5, 0)
  cases <- list(
    "missing name" = list(both, 4, c("0" = 1), "^index out of bounds$", "Rcpp::index_out_of_bounds"),
    "no names" = list(both, 4, c(1, 1), "^index out of bounds$", "Rcpp::index_out_of_bounds"),
    "NA weight" = list(both, 4, c("0" = 1, "1" = NA), "weight of center 1 in 'weights' would move it to a non-finite position", "std::invalid_argument"),
    "NaN weight" = list(both, 4, c("0" = NaN, "1" = 1), "weight of center 0 ", "std::invalid_argument"),
    "infinite weight" = list(both, 4, c("0" = 1, "1" = -Inf), "weight of center 1 ", "std::invalid_argument"),
    "zero denominator" = list(both, 4, c("0" = 1, "1" = -0.5), "weight of center 1 ", "std::invalid_argument"),
    "overflowing weight" = list(both, 4, c("0" = 1, "1" = 3e38), "weight of center 1 ", "std::invalid_argument"),
    "short query" = list(1.5, 4, c("0" = 1, "1" = 1), "'point' has 1 coordinates but the centers have 2", "std::invalid_argument"),
    "empty radius" = list(both, numeric(0), c("0" = 1, "1" = 1), "'radius' is empty", "std::invalid_argument"),
    "character weights" = list(both, 4, "1", "not compatible with REALSXP", "Rcpp::not_compatible"),
    "short query, character weights" = list(1.5, 4, "1", "not compatible with REALSXP", "Rcpp::not_compatible")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    h <- setup()
    expect_error(native("RadiusSearch", h, case[[1]], case[[2]], case[[3]]),
                 case[[4]], class = case[[5]], label = name)
    expect_identical(unname(all_centers(h)), rbind(c(0, 0), c(3, 0)), label = name)
  }
})

test_that("RadiusSearch refuses weights whose names are longer than their values", {
  # Only unserialize() makes such a vector: here, three names on two values.
  text <- rawToChar(serialize(c("0" = 5, "1" = 6, "2" = 7), NULL, ascii = TRUE))
  short <- unserialize(charToRaw(sub("526\n3\n5\n6\n7\n", "526\n2\n5\n6\n", text,
                                     fixed = TRUE)))
  expect_identical(c(length(short), length(attr(short, "names"))), c(2L, 3L))
  h <- centers_from_rows(rbind(c(0, 0), c(1, 0), c(2, 0)))
  expect_error(native("RadiusSearch", h, c(2, 0), 0.5, short),
               "'weights' has 3 names for 2 values", class = "std::invalid_argument")
  expect_identical(unname(all_centers(h)), rbind(c(0, 0), c(1, 0), c(2, 0)))
})
