# Messages and printouts that say what happened, and only once.

test_that("a stop at a bad line is said once, naming the file", {
  path <- tempfile(fileext = ".csv")
  writeLines(c("x1,x2", "1,2", "3,4", "5,oops", "7,8"), path)
  m <- kelpvane(radius = 1)
  said <- character()
  error <- withCallingHandlers(
    tryCatch(update(m, path), error = identity),
    message = function(msg) {
      said <<- c(said, conditionMessage(msg))
      invokeRestart("muffleMessage")
    }
  )
  expect_s3_class(error, "kelpvane_bad_line")
  expect_match(conditionMessage(error), sprintf("Line 4 of '%s' has", path), fixed = TRUE)
  expect_match(conditionMessage(error), "The 2 rows before it are in the model", fixed = TRUE)
  expect_identical(said, character())
})

test_that("the warning, the summary and skipped_lines() count the same skipped lines", {
  path <- tempfile(fileext = ".csv")
  writeLines(c("x1,x2", "1,2", "3,", "5,oops", "NA,6", "7,8", "9"), path)
  m <- kelpvane(radius = 1)
  expect_warning(update(m, path, skip_invalid = TRUE),
                 "Skipped 4 lines of `x`: 2 malformed, 2 with a missing value")
  expect_identical(summary(m)$skipped, 4)
  expect_identical(skipped_lines(m)$line, c(3, 4, 5, 7))
  expect_output(print(m), "2 points seen (4 skipped)", fixed = TRUE)
})

test_that("print(), summary() and glance() say how the model groups and what its clock reads", {
  s <- simulate_stream(n = 300, k = 3, seed = 2)
  cases <- list(
    list(kelpvane(radius = 0.1), NULL, "grouping: density, k found from the data; the clock counts points"),
    list(kelpvane(radius = 0.1, k = 3, macro = "kmeans"), seq_len(300),
         "grouping: kmeans, k = 3; the clock reads stream times")
  )
  for (case in cases) {
    update(case[[1]], s[, 1:2], time = case[[2]])
    expect_output(print(case[[1]]), case[[3]], fixed = TRUE)
    expect_output(print(summary(case[[1]])), case[[3]], fixed = TRUE)
  }
  expect_identical(unlist(glance(cases[[2]][[1]])[c("macro", "k", "clock")]),
                   c(macro = "kmeans", k = "3", clock = "stream times"))
  expect_output(print(kelpvane()), "the clock is fixed by the first update()", fixed = TRUE)
  # A small set fed whole to a model choosing its radius is all it holds.
  small <- kelpvane()
  update(small, s[1:200, 1:2])
  expect_output(print(small), "it holds every one of the 200 points seen", fixed = TRUE)
})

test_that("augment() keeps a tibble a tibble, with .cluster a factor", {
  skip_if_not_installed("tibble")
  s <- simulate_stream(n = 500, k = 3, seed = 2)
  m <- kelpvane(radius = 0.1)
  update(m, s[, 1:2])
  out <- augment(m, tibble::as_tibble(s))
  expect_s3_class(out, "tbl_df")
  expect_s3_class(out$.cluster, "factor")
  expect_identical(as.integer(as.character(out$.cluster)), predict(m, s[, 1:2]))
  expect_s3_class(augment(m, as.matrix(s[, 1:2])), "data.frame")
})

test_that("messages that used to mislead say what is wrong", {
  a <- kelpvane(radius = 0.1)
  b <- kelpvane(radius = 0.1 + .Machine$double.eps / 8)
  expect_error(merge(a, b), "Its radius: 0.10000000000000003; theirs: 0.10000000000000001",
               fixed = TRUE, class = "kelpvane_merge_mismatch")
  expect_error(update(kelpvane(radius = 1), matrix(1:6, 2), columns = c("a", "b")),
               "has 3 unnamed columns, but `columns` names 2", class = "kelpvane_bad_columns")
})
