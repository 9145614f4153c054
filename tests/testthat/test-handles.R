# The call boundary: argument conversion, handles, and how failures reach R.

centers_of <- function(...) {
  h <- native("CreateCenters", c(0, 0))
  for (p in list(...)) native("AddPoint", h, p)
  h
}

test_that("numeric arguments of every numeric-like type convert like doubles", {
  cases <- list(
    double = list(c(1, 2), c(1, 2)),
    integer = list(c(1L, 2L), c(1, 2)),
    logical = list(c(TRUE, FALSE), c(1, 0)),
    raw = list(as.raw(c(1, 2)), c(1, 2)),
    complex = list(complex(real = c(1, 2)), c(1, 2)),
    factor = list(factor(c("b", "a")), c(2, 1)),
    matrix = list(matrix(1:2, 1), c(1, 2)),
    named = list(c(x = 1, y = 2), c(1, 2))
  )
  for (name in names(cases)) {
    h <- native("CreateCenters", cases[[name]][[1]])
    expect_identical(native("GetPoint", h, 0, 2), cases[[name]][[2]], label = name)
  }
})

test_that("numeric values read the first element and reject an empty vector", {
  h <- centers_of(c(3, 4))
  expect_identical(native("GetPoint", h, c(1, 0), c(2, 1)), c(3, 4))
  expect_identical(native("GetPoint", h, 1L, TRUE), 3)
  expect_error(native("GetPoint", h, numeric(), 2), "'id' is empty",
               class = "std::invalid_argument")
})

test_that("failures reach R with the documented message and condition class", {
  h <- native("CreateCenters", c(0, 0))
  dead <- reloaded(h)
  cases <- list(
    "number as handle" = list(function() native("AddPoint", 42, c(1, 2)),
      "expecting an external pointer", "Rcpp::not_compatible"),
    "list as handle" = list(function() native("GetPoint", list(h), 0, 2),
      "expecting an external pointer", "Rcpp::not_compatible"),
    "NULL as handle" = list(function() native("RemovePoints", NULL, 0),
      "expecting an external pointer", "Rcpp::not_compatible"),
    "both arguments wrong" = list(function() native("AddPoint", "h", "p"),
      "expecting an external pointer", "Rcpp::not_compatible"),
    "character point" = list(function() native("CreateCenters", "1"),
      "not compatible with REALSXP", "Rcpp::not_compatible"),
    "list point" = list(function() native("AddPoint", h, list(1, 2)),
      "not compatible with REALSXP", "Rcpp::not_compatible"),
    "NULL point" = list(function() native("AddPoint", h, NULL),
      "not compatible with REALSXP", "Rcpp::not_compatible"),
    "function point" = list(function() native("CreateCenters", sum),
      "not compatible with REALSXP", "Rcpp::not_compatible"),
    "environment point" = list(function() native("CreateCenters", globalenv()),
      "not compatible with REALSXP", "Rcpp::not_compatible"),
    "vector as centers" = list(function() native("DeserializeFlann", dead, c(1, 2)),
      "not a matrix", "Rcpp::not_a_matrix"),
    "missing weight name" = list(
      function() native("RadiusSearch", h, c(0, 0), 1, c("7" = 1)),
      "index out of bounds", "Rcpp::index_out_of_bounds"),
    "dim of 0" = list(function() native("GetAllPoints", h, 1, 0),
      "upper value must be greater than lower value", "std::range_error")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    err <- tryCatch(case[[1]](), error = identity)
    expect_identical(conditionMessage(err), case[[2]], label = name)
    expect_identical(class(err), c(case[[3]], "C++Error", "error", "condition"),
                     label = name)
  }
})

test_that("a restore without centers is a plain R error", {
  err <- tryCatch(native("DeserializeFlann", reloaded(native("CreateCenters", 1)), NULL),
                  error = identity)
  expect_identical(conditionMessage(err), "Please serialize")
  expect_identical(class(err), c("simpleError", "error", "condition"))
})

test_that("native failures can be caught by their C++Error class", {
  caught <- tryCatch(native("AddPoint", 1, 1), "C++Error" = conditionMessage)
  expect_identical(caught, "expecting an external pointer")
})

test_that("a handle of another kind or from other code is refused", {
  centers <- native("CreateCenters", c(0, 0))
  relations <- native("CreateRelations")
  symbol <- getNativeSymbolInfo("AddPoint", "kelpvane")$address
  expect_error(native("AddPoint", relations, c(1, 1)), "expecting a kelpvane center handle",
               class = "Rcpp::not_compatible")
  expect_error(native("AddRelations", centers, c(1, 2)), "expecting a kelpvane relation handle",
               class = "Rcpp::not_compatible")
  expect_error(native("AddPoint", new("externalptr"), c(1, 1)), "center handle")
  expect_error(native("AddPoint", symbol, c(1, 1)), "center handle")
  # The refused pointer is left as it was: R still calls through it.
  expect_null(.Call(symbol, centers, c(1, 1)))
  expect_identical(rownames(native("GetAllPoints", centers, 10, 2)), c("0", "1"))
})

test_that("a reloaded handle fails clearly until it is restored", {
  h <- native("CreateCenters", c(0, 0))
  dead <- reloaded(h)
  calls <- list(
    AddPoint = function() native("AddPoint", dead, c(1, 1)),
    GetPoint = function() native("GetPoint", dead, 0, 2),
    GetAllPoints = function() native("GetAllPoints", dead, 1, 2),
    RemovePoints = function() native("RemovePoints", dead, 0),
    RadiusSearch = function() native("RadiusSearch", dead, c(0, 0), 1, c("0" = 1))
  )
  for (name in names(calls)) {
    expect_error(calls[[name]](), "saved and reloaded and must be restored with DeserializeFlann",
                 class = "std::runtime_error", label = name)
  }
  restored <- native("DeserializeFlann", dead, matrix(c(0, 0), 1))
  expect_identical(native("GetPoint", restored, 0, 2), c(0, 0))
})

test_that("variables holding one handle share its index", {
  h <- native("CreateCenters", c(0, 0))
  alias <- h
  native("AddPoint", alias, c(1, 1))
  expect_identical(rownames(native("GetAllPoints", h, 10, 2)), c("0", "1"))
})

test_that("dropped handles are finalized by the garbage collector", {
  kept <- native("CreateCenters", c(1, 1))
  for (i in 1:50) {
    handles <- lapply(1:100, function(j) {
      h <- native("CreateCenters", c(i, j))
      native("AddPoint", h, c(j, i))
      h
    })
    rm(handles)
    gc()
  }
  # An index that is still referenced survives every collection.
  expect_identical(native("GetPoint", kept, 0, 2), c(1, 1))
})

test_that("a coercion warning promoted to an error leaves the call cleanly", {
  old <- options(warn = 2)
  on.exit(options(old))
  expect_error(native("CreateCenters", complex(real = 1, imaginary = 1)),
               "imaginary parts discarded")
  h <- native("CreateCenters", c(0, 0))
  expect_error(native("AddPoint", h, complex(real = 1:2, imaginary = 1)),
               "imaginary parts discarded")
  expect_identical(rownames(native("GetAllPoints", h, 10, 2)), "0")
})
