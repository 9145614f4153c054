# The stream model's entry points refuse what is not a model holder, a
# damaged holder, and arguments they cannot use, before reading anything.

# Density grouping, no k, min_weight 0.2, alpha 0.1, relative strength.
grouping <- c(1, 0, 0.2, 0.1, 0)

model_calls <- list(
  ModelAbsorb = function(h) native("ModelAbsorb", h, matrix(0, 1, 2), 1, 1, FALSE, NULL, NULL),
  ModelCheckRows = function(h) native("ModelCheckRows", h, matrix(0, 1, 2)),
  ModelField = function(h) native("ModelField", h, "seen"),
  ModelState = function(h) native("ModelState", h, TRUE),
  ModelCounts = function(h) native("ModelCounts", h),
  ModelMacro = function(h) native("ModelMacro", h, FALSE),
  ModelPredict = function(h) native("ModelPredict", h, matrix(0, 1, 2), 2),
  ModelAdoptSettings = function(h) native("ModelAdoptSettings", h, grouping),
  ModelSnapshot = function(h) native("ModelSnapshot", h),
  ModelMerge = function(h) native("ModelMerge", list(native("ModelCreate", 1, 0, 10, 0, FALSE, 10, NULL, NULL, grouping, 1000, TRUE, FALSE, FALSE), h))
)

test_that("model entry points refuse anything but a sound model holder", {
  good <- native("ModelSnapshot", native("ModelCreate", 1, 0, 10, 0, FALSE, 10, NULL, NULL, grouping, 1000, TRUE, FALSE, FALSE))
  damaged <- unserialize(holder_bytes(utils::modifyList(good, list(gap = 0))))
  others <- list(
    "a number" = list(1, "expecting a kelpvane model holder", "Rcpp::not_compatible"),
    "an empty raw vector" = list(raw(), "expecting a kelpvane model holder", "Rcpp::not_compatible"),
    "a center handle" = list(native("CreateCenters", c(0, 0)), "expecting a kelpvane model holder",
                             "Rcpp::not_compatible"),
    "a damaged holder" = list(damaged, "'gap' is not a positive whole number", "kelpvane_corrupt_model")
  )
  for (entry in names(model_calls)) {
    for (other in names(others)) {
      case <- others[[other]]
      expect_error(model_calls[[entry]](case[[1]]), case[[2]], fixed = TRUE,
                   class = case[[3]], info = paste(entry, other))
    }
  }
  expect_identical(native("ModelProblem", damaged), "'gap' is not a positive whole number")
  expect_null(native("ModelProblem", native("ModelCreate", 1, 0, 10, 0, FALSE, 10, NULL, NULL, grouping, 1000, TRUE, FALSE, FALSE)))
})

test_that("ModelAbsorb and ModelPredict refuse rows and settings they cannot read", {
  fresh <- function() {
    h <- native("ModelCreate", 1, 0, 10, 0, FALSE, 10, NULL, NULL, grouping, 1000, TRUE, FALSE, FALSE)
    native("ModelAbsorb", h, matrix(0, 1, 2), 1, 1, FALSE, NULL, NULL)
    h
  }
  # A dim that claims more cells than the data holds cannot come from R's
  # own functions, only from a damaged file.
  text <- rawToChar(serialize(matrix(0, 2, 2), NULL, ascii = TRUE))
  long_dim <- unserialize(charToRaw(sub("\n2\n2\n254", "\n9\n2\n254", text, fixed = TRUE)))
  expect_identical(dim(long_dim), c(9L, 2L))
  cases <- list(
    "integer rows" = list(matrix(0L, 1, 2), 1, 1, "'x' must be a double matrix"),
    "no dim" = list(c(0, 0), 1, 1, "'x' must be a double matrix"),
    "dim beyond data" = list(long_dim, 1, 9, "'x' has a 'dim' that does not match its length"),
    "other columns" = list(matrix(0, 1, 3), 1, 1, "'x' has 3 columns, the model 2"),
    "first beyond the rows" = list(matrix(0, 2, 2), 3, 2, "'first' must be a row number from 1 to 2"),
    "last before first" = list(matrix(0, 2, 2), 2, 1, "'last' is before 'first'"),
    "fractional last" = list(matrix(0, 2, 2), 1, 1.5, "'last' must be a row number")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    h <- fresh()
    expect_error(native("ModelAbsorb", h, case[[1]], case[[2]], case[[3]], FALSE, NULL, NULL),
                 case[[4]], fixed = TRUE, info = name)
    expect_identical(native("ModelField", h, "seen"), 1, info = name)
  }
  expect_error(native("ModelPredict", fresh(), matrix(0, 1, 3), 2),
               "'x' has 3 columns")
  expect_error(native("ModelPredict", fresh(), matrix(0, 1, 2), 4), "'rule' must be")
  settings <- list("short" = grouping[-1], "integer" = as.integer(grouping),
                   "method" = replace(grouping, 1, length(kelpvane:::macro_methods) + 1), "kmeans without k" = replace(grouping, 1, 3),
                   "k fractional" = replace(grouping, 2, 1.5), "alpha" = replace(grouping, 4, 2),
                   "strength" = replace(grouping, 5, 0.5))
  for (name in names(settings)) {
    expect_error(native("ModelCreate", 1, 0, 10, 0, FALSE, 10, NULL, NULL, settings[[name]], 1000, TRUE, FALSE, FALSE),
                 "'settings'", info = name)
  }
  expect_error(native("ModelMacro", fresh(), NA), "'now' must be TRUE or FALSE")
  # A model keeps how it groups once it has points.
  expect_error(native("ModelAdoptSettings", fresh(), grouping), "keeps how it groups")
  for (checkpoint in list(0, 1.5, NA_real_)) {
    expect_error(native("ModelCreate", 1, 0, 10, 0, FALSE, 10, NULL, NULL, grouping, checkpoint, TRUE, FALSE, FALSE),
                 "'checkpoint' is not a positive whole number")
  }
})
