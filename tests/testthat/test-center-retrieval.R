test_that("ids survive removal, and removed centers stay readable until the next insertion", {
  h <- centers_from_rows(rbind(c(1, 2), c(3, 4), c(5, 6), c(7, 8)))
  native("RemovePoints", h, 1)

  expect_equal(rownames(native("GetAllPoints", h, 4, 2)), c("0", "2", "3"))
  expect_equal(native("GetPoint", h, 1, 2), c(3, 4))

  native("AddPoint", h, c(9, 10))
  m <- native("GetAllPoints", h, 5, 2)
  expect_equal(rownames(m), c("0", "2", "3", "4"))
  expect_equal(unname(m), rbind(c(1, 2), c(5, 6), c(7, 8), c(9, 10)))
  expect_error(native("GetPoint", h, 1, 2), "'id' 1 names no stored center",
               class = "std::invalid_argument")
})

test_that("ids are truncated like the numbers R passes, and ids naming no live center are passed over", {
  h <- centers_from_rows(rbind(c(0, 0), c(1, 1), c(2, 2), c(3, 3)))
  native("RemovePoints", h, c(2.7, -0.5, 2, NaN, -1, Inf, 1e30, 2^64, 99))
  expect_equal(rownames(all_centers(h)), c("1", "3"))

  native("RemovePoints", h, numeric(0))
  native("RemovePoints", h, TRUE)
  expect_equal(rownames(all_centers(h)), "3")
})

test_that("removing an id not yet issued does not touch the center that later gets it", {
  h <- centers_from_rows(rbind(c(0, 0), c(1, 1)))
  native("RemovePoints", h, c(2, 3))
  native("AddPoint", h, c(2, 2))
  for (i in 1:20) native("AddPoint", h, c(-i, -i))

  expect_equal(native("GetPoint", h, 2, 2), c(2, 2))
  expect_equal(native("GetPoint", h, 3, 2), c(-1, -1))
  expect_equal(nrow(all_centers(h)), 23)
})

test_that("GetPoint returns the first ceiling(dim) coordinates in single precision", {
  h <- native("CreateCenters", c(0.1, 1 / 3, 1e39))
  cases <- list(
    list(dim = 3, expected = c(0.10000000149011612, 0.3333333432674408, Inf)),
    list(dim = 2.5, expected = c(0.10000000149011612, 0.3333333432674408, Inf)),
    list(dim = 0.3, expected = 0.10000000149011612),
    list(dim = 0, expected = numeric(0)),
    list(dim = -2, expected = numeric(0)),
    list(dim = NaN, expected = numeric(0))
  )
  for (case in cases) {
    expect_identical(native("GetPoint", h, 0, case$dim), case$expected,
                     label = paste("dim", case$dim))
  }
})

test_that("GetAllPoints returns the live centers nearest the origin in id order", {
  h <- centers_from_rows(rbind(c(5, 5), c(1, 0), c(9, 9), c(0, 2), c(3, 0)))
  m <- native("GetAllPoints", h, 3, 2)
  expect_identical(m, matrix(c(1, 0, 3, 0, 2, 0), 3,
                             dimnames = list(c("1", "3", "4"), c("1", "2"))))

  native("RemovePoints", h, 0:4)
  none <- native("GetAllPoints", h, 5, 2)
  expect_identical(none, matrix(numeric(0), 0, 2, dimnames = list(NULL, c("1", "2"))))
  native("AddPoint", h, c(1, 1))
  expect_identical(native("GetAllPoints", h, 0, 2), none)
  expect_identical(native("GetAllPoints", h, -0.5, 2), none)
  expect_identical(native("GetAllPoints", h, 1, 2),
                   matrix(c(1, 1), 1, dimnames = list("5", c("1", "2"))))
})

test_that("GetAllPoints reads the stored rows, which searches may have moved", {
  h <- native("CreateCenters", 2)
  native("AddPoint", h, 2e19)
  native("RadiusSearch", h, 3, 2, c("0" = 0))
  expect_identical(native("GetAllPoints", h, 2, 1),
                   matrix(3, 1, dimnames = list("0", "1")))
  expect_equal(native("GetPoint", h, 1, 1), 2e19, tolerance = 1e-7)
})

test_that("retrieval refuses ids, dims and counts it cannot serve", {
  fresh <- native("CreateCenters", c(1, 2))
  dropped <- centers_from_rows(rbind(c(1, 2), c(3, 4)))
  native("RemovePoints", dropped, 0)
  native("AddPoint", dropped, c(5, 6))
  cases <- list(
    "id never issued" = list("GetPoint", list(fresh, 1e6, 2), "'id' 1000000 names no stored center", "std::invalid_argument"),
    "id dropped" = list("GetPoint", list(dropped, 0, 2), "'id' 0 names no stored center", "std::invalid_argument"),
    "negative id" = list("GetPoint", list(fresh, -1, 2), "'id' -1 names", "std::invalid_argument"),
    "NaN id" = list("GetPoint", list(fresh, NaN, 2), "'id' NaN names", "std::invalid_argument"),
    "huge id" = list("GetPoint", list(fresh, 1e30, 2), "'id' 1e\\+30 names", "std::invalid_argument"),
    "dim above" = list("GetPoint", list(fresh, 0, 2.5), "'dim' is 2.5 but the centers have 2 coordinates", "std::invalid_argument"),
    "empty id" = list("GetPoint", list(fresh, numeric(0), 2), "'id' is empty", "std::invalid_argument"),
    "NULL dim" = list("GetPoint", list(fresh, 0, NULL), "not compatible with REALSXP", "Rcpp::not_compatible"),
    "zero dim" = list("GetAllPoints", list(fresh, 1, 0), "^upper value must be greater than lower value$", "std::range_error"),
    "negative dim" = list("GetAllPoints", list(fresh, 1, -1), "^std::bad_alloc$", "std::bad_alloc"),
    "NaN dim" = list("GetAllPoints", list(fresh, 1, NaN), "^std::bad_alloc$", "std::bad_alloc"),
    "dim beyond int" = list("GetAllPoints", list(fresh, 1, 2^31), "^std::bad_alloc$", "std::bad_alloc"),
    "other dim" = list("GetAllPoints", list(fresh, 1, 3), "'dim' is 3 but the centers have 2 coordinates", "std::invalid_argument"),
    "empty count" = list("GetAllPoints", list(fresh, numeric(0), 2), "'count' is empty", "std::invalid_argument"),
    "empty dim" = list("GetAllPoints", list(fresh, 1, numeric(0)), "'dim' is empty", "std::invalid_argument"),
    "character ids" = list("RemovePoints", list(fresh, "1"), "not compatible with REALSXP", "Rcpp::not_compatible")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_error(do.call(native, c(case[[1]], case[[2]])), case[[3]],
                 class = case[[4]], label = name)
  }
})
