# Creating a center index and inserting centers.

ids_of <- function(h, dim = 2) as.numeric(rownames(native("GetAllPoints", h, 1e6, dim)))

test_that("ids count every insertion and are never given out twice", {
  h <- native("CreateCenters", c(1, 2))
  for (i in 1:3) native("AddPoint", h, c(i, i))
  expect_identical(ids_of(h), c(0, 1, 2, 3))
  native("RemovePoints", h, 1)
  expect_identical(native("GetPoint", h, 1, 2), c(1, 1))
  native("AddPoint", h, c(4, 4))
  expect_identical(ids_of(h), c(0, 2, 3, 4))
  expect_identical(native("GetPoint", h, 2, 2), c(2, 2))
  expect_error(native("GetPoint", h, 1, 2))
  native("RemovePoints", h, c(0, 2, 3, 4))
  native("AddPoint", h, c(5, 5))
  expect_identical(ids_of(h), 5)
})

test_that("the same coordinates inserted twice make two centers", {
  h <- native("CreateCenters", c(1, 1))
  native("AddPoint", h, c(1, 1))
  expect_identical(ids_of(h), c(0, 1))
})

test_that("coordinates are stored in single precision", {
  cases <- list(
    list(0.1, 0.10000000149011612),
    list(1 / 3, 0.3333333432674408),
    list(NA, NaN),
    list(1e39, Inf),
    list(-1e39, -Inf)
  )
  for (case in cases) {
    h <- native("CreateCenters", c(0, case[[1]]))
    native("AddPoint", h, c(case[[1]], 0))
    expect_identical(native("GetPoint", h, 0, 2), c(0, case[[2]]), label = case[[1]])
    expect_identical(native("GetPoint", h, 1, 2), c(case[[2]], 0), label = case[[1]])
  }
})

test_that("a new center is found by the very next search", {
  h <- native("CreateCenters", c(0, 0))
  native("AddPoint", h, c(10, 10))
  found <- native("RadiusSearch", h, c(10, 10.5), 1, c("0" = 1, "1" = 1))
  expect_identical(found$indices, 1L)
})

test_that("a point of another dimension is refused and changes nothing", {
  h <- native("CreateCenters", c(0, 0))
  expect_error(native("AddPoint", h, c(1, 2, 3)),
               "'point' has 3 coordinates but the centers have 2",
               class = "std::invalid_argument")
  expect_error(native("AddPoint", h, 1), "'point' has 1 coordinates")
  native("AddPoint", h, c(1, 1))
  expect_identical(ids_of(h), c(0, 1))
  expect_error(native("CreateCenters", numeric()), "'point' is empty",
               class = "std::invalid_argument")
})

test_that("an index whose rebuild ran out of memory refuses every later call", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(Sys.which("prlimit") == "", "needs prlimit")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "address limits do not mix with ASan")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(kelpvane)",
    "dim <- 2e7",
    "h <- .Call('CreateCenters', rep(1, dim), PACKAGE = 'kelpvane')",
    "second <- rep(2, dim)",
    "invisible(gc())",
    "status <- readLines('/proc/self/status')",
    "vm <- as.numeric(gsub('[^0-9]', '', grep('^VmSize', status, value = TRUE))) * 1024",
    # Room for the new point's buffer, not for the rebuild's copy of both rows.
    "limit <- sprintf('--as=%.0f:', vm + 6 * dim)",
    "system2('prlimit', c('--pid', Sys.getpid(), limit))",
    "first <- tryCatch(.Call('AddPoint', h, second, PACKAGE = 'kelpvane'), error = conditionMessage)",
    "system2('prlimit', c('--pid', Sys.getpid(), '--as=unlimited:'))",
    "later <- tryCatch(.Call('GetPoint', h, 0, 1, PACKAGE = 'kelpvane'), error = conditionMessage)",
    "rm(h); invisible(gc())",
    "cat(first, later, 'survived', sep = '\\n')"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE)
  expect_identical(tail(out, 3), c(
    "std::bad_alloc",
    "this center index is unusable: memory ran out while it was being rebuilt",
    "survived"
  ))
})
