test_that("malformed input gets a classed message naming the user's function and argument", {
  m <- model_after(rbind(c(0, 0), c(3, 3)))
  with_matrix_column <- data.frame(x1 = 1:2)
  with_matrix_column$x2 <- matrix(1:4, 2)
  cases <- list(
    "x missing" = list(quote(update(m)), "update", "`x` is missing"),
    "newdata missing" = list(quote(predict(m)), "predict", "`newdata` is missing"),
    "matrix column" = list(quote(update(m, with_matrix_column)), "update",
                           "Not numbers: \"x2\" (matrix)"),
    "character matrix" = list(quote(predict(m, matrix("1", 2, 2))), "predict",
                              "`newdata` must be a numeric matrix or a data frame of numeric columns, not a character matrix"),
    "vector" = list(quote(update(m, c(1, 2))), "update", "For one point use `rbind(x)`"),
    "plot data" = list(quote(plot(m, data = matrix(1, 2, 3))), "plot",
                       "`data` has 3 columns, but the model has dimension 2"),
    "radius all NA" = list(quote(suggest_radius(matrix(NA_real_, 5, 2))), "suggest_radius",
                           "`x` has no rows without missing or infinite values"),
    "radius no rows" = list(quote(suggest_radius(data.frame(a = numeric()))), "suggest_radius",
                            "`x` has no rows without missing or infinite values"),
    "radius data frame of text" = list(quote(suggest_radius(data.frame(a = "1"))), "suggest_radius",
                                       "`x` must have numeric coordinates")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    error <- expect_error(eval(case[[1]]), case[[3]], fixed = TRUE,
                          class = "kelpvane_bad_input", info = name)
    expect_identical(deparse(conditionCall(error)[[1]]), case[[2]], info = name)
  }
})

test_that("unknown arguments are refused", {
  m <- model_after(rbind(c(0, 0), c(3, 3)))
  calls <- list(
    quote(update(m, rbind(c(0, 0)), skip.invalid = TRUE)),
    quote(update(m, rbind(c(0, 0)), progres = FALSE)),
    quote(predict(m, x = rbind(c(0, 0)))),
    quote(predict(m, rbind(c(0, 0)), type = "class")),
    quote(summary(m, digits = 3)),
    quote(print(m, digits = 3)),
    quote(format(m, width = 10)),
    quote(plot(m, pch = 3)),
    quote(tidy(m, conf.int = TRUE)),
    quote(glance(m, extra = 1)),
    quote(augment(m, rbind(c(0, 0)), newdata = 1))
  )
  for (call in calls) {
    expect_error(eval(call), class = "rlib_error_dots_nonempty",
                 info = deparse(call))
  }
})

test_that("a model without points refuses to predict or plot", {
  m <- kelpvane(radius = 1)
  expect_error(predict(m, rbind(c(0, 0))), "seen no points yet",
               class = "kelpvane_no_points")
  expect_error(augment(m, data.frame(x1 = 0)), "seen no points yet",
               class = "kelpvane_no_points")
  expect_error(plot(m), "seen no points yet", class = "kelpvane_no_points")
  update(m, matrix(NA_real_, 3, 2), skip_invalid = TRUE)
  expect_error(predict(m, rbind(c(0, 0))), class = "kelpvane_no_points")
})
