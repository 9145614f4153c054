test_that("a live handle comes back untouched whatever the centers are", {
  h <- native("CreateCenters", c(1, 2))
  for (centers in list(NULL, 1:3, matrix("a", 2, 2), matrix(numeric(0), 0, 0))) {
    expect_identical(native("DeserializeFlann", h, centers), h)
  }
  expect_identical(rownames(all_centers(h)), "0")
})

test_that("a reloaded handle is rebuilt from the rows, renumbered from 0", {
  h <- centers_from_rows(rbind(c(1, 2), c(9, 9), c(3, 4), c(9, 9), c(9, 9), c(5, 6)))
  native("RemovePoints", h, c(1, 3, 4))
  kept <- all_centers(h)
  expect_identical(rownames(kept), c("0", "2", "5"))

  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(h, path)
  reloads <- list(serialized = reloaded(h), saved = readRDS(path))
  for (how in names(reloads)) {
    restored <- native("DeserializeFlann", reloads[[how]], kept)
    expect_identical(all_centers(restored),
                     matrix(c(1, 3, 5, 2, 4, 6), 3,
                            dimnames = list(c("0", "1", "2"), c("1", "2"))),
                     label = how)
    expect_identical(native("GetPoint", restored, 1, 2), c(3, 4), label = how)
    expect_identical(native("RadiusSearch", restored, c(3, 3), 2, c("1" = 0)),
                     data.frame(indices = 1L, dist = 1L), label = how)
    expect_identical(native("GetPoint", restored, 1, 2), c(3, 3), label = how)
    expect_identical(native("DeserializeFlann", restored, NULL), restored)
  }
})

test_that("a restored index numbers new centers on and compacts its rows like any other", {
  restored <- native("DeserializeFlann", reloaded(native("CreateCenters", 0)),
                     matrix(c(1, 2, 3, 4, 5, 6), 3, byrow = TRUE))
  native("RemovePoints", restored, 1)
  native("AddPoint", restored, c(7, 8))
  expect_identical(all_centers(restored),
                   matrix(c(1, 5, 7, 2, 6, 8), 3,
                          dimnames = list(c("0", "2", "3"), c("1", "2"))))
  expect_error(native("GetPoint", restored, 1, 2), "names no stored center")
})

test_that("restored coordinates are rounded to single precision from any numeric matrix", {
  dead <- reloaded(native("CreateCenters", 0))
  expect_identical(
    all_centers(native("DeserializeFlann", dead, matrix(1:6, 3))),
    all_centers(native("DeserializeFlann", dead, matrix(as.numeric(1:6), 3)))
  )
  restored <- native("DeserializeFlann", dead, matrix(c(0.1, 1e300, -1e300), 1))
  expect_identical(native("GetPoint", restored, 0, 3), c(0.10000000149011612, Inf, -Inf))
})

test_that("a reloaded handle is not rebuilt from centers it cannot use", {
  dead <- reloaded(native("CreateCenters", 0))
  cases <- list(
    "no centers" = list(NULL, "^Please serialize$", "simpleError"),
    "plain vector" = list(c(1, 2), "^not a matrix$", "Rcpp::not_a_matrix"),
    "character matrix" = list(matrix("1", 2, 2), "not compatible with REALSXP", "Rcpp::not_compatible"),
    "no rows" = list(matrix(numeric(0), 0, 2), "'centers' has no rows", "std::invalid_argument"),
    "no columns" = list(matrix(numeric(0), 2, 0), "'centers' has no columns", "std::invalid_argument")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_error(native("DeserializeFlann", dead, case[[1]]), case[[2]],
                 class = case[[3]], label = name)
  }
  expect_false(inherits(tryCatch(native("DeserializeFlann", dead, NULL),
                                 error = identity), "C++Error"))
  expect_identical(dead, new("externalptr"))
})
