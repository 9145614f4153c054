test_that("AddRelations counts each pair of positions under its ordered key", {
  counted <- relation_table(c(1, 1, 2), c(2, 3, 3), 1)
  cases <- list(
    "three ids" = list(relation_table(), c(1, 2, 3), counted),
    "the same ids again" = list(counted, c(1, 2, 3),
                                relation_table(c(1, 1, 2), c(2, 3, 3), 2)),
    "order decides node1" = list(relation_table(), c(3, 1),
                                 relation_table(3, 1, 1)),
    "an id twice" = list(relation_table(), c(2, 2), relation_table(2, 2, 1)),
    "an id three times" = list(relation_table(), c(4, 4, 4),
                               relation_table(4, 4, 3)),
    "truncated toward zero" = list(relation_table(), c(2.9, -1.7),
                                   relation_table(2, -1, 1)),
    "the widest ids" = list(relation_table(), c(2147483647.9, -2147483647.9),
                            relation_table(2147483647, -2147483647, 1)),
    "integer ids" = list(relation_table(), 1:2, relation_table(1, 2, 1)),
    "logical ids" = list(relation_table(), c(TRUE, FALSE),
                         relation_table(1, 0, 1)),
    "onto a restored weight" = list(relation_table(1, 2, 0.25), c(1, 2),
                                    relation_table(1, 2, 1.25)),
    "one id" = list(counted, 7, counted),
    "no ids" = list(counted, numeric(), counted)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    r <- relations_from(case[[1]])
    expect_null(native("AddRelations", r, case[[2]]), label = name)
    expect_identical(native("GetRelations", r), case[[3]], label = name)
  }
})

test_that("AddRelations refuses ids with no integer value, changing nothing", {
  bad <- c("NA" = NA, "NaN" = NaN, "Inf" = Inf, "-Inf" = -Inf,
           "2147483648" = 2^31, "-2147483648" = -2^31, "1e+300" = 1e300)
  before <- relation_table(1, 2, 1)
  for (text in names(bad)) {
    r <- relations_from(before)
    expect_error(
      native("AddRelations", r, c(1, 2, 3, bad[[text]])),
      paste0("'ids' element 4 is ", text, ": an id must truncate to an ",
             "integer from -2147483647 to 2147483647"),
      fixed = TRUE, class = "std::invalid_argument", label = text
    )
    expect_identical(native("GetRelations", r), before, label = text)
  }
  # Integer ids are read without coercion; their NA must fail the same way.
  r <- relations_from(before)
  expect_error(native("AddRelations", r, c(1L, 2L, 3L, NA)),
               "'ids' element 4 is NA: an id must truncate", fixed = TRUE,
               class = "std::invalid_argument")
  expect_identical(native("GetRelations", r), before)
})

test_that("AgeRelations halves weights and prunes below half the threshold", {
  cases <- list(
    "threshold 1" = list(relation_table(1:3, 0, c(1, 1.5, 0.9)), 1,
                         relation_table(1:2, 0, c(0.5, 0.75))),
    "the bound is kept" = list(relation_table(1, 2, 1), 1,
                               relation_table(1, 2, 0.5)),
    "just above the bound" = list(relation_table(1, 2, 1), 1.5,
                                  relation_table()),
    "threshold 0" = list(relation_table(1:2, 0, c(4, 0)), 0,
                         relation_table(1:2, 0, c(2, 0))),
    "negative weights below 0" = list(relation_table(1:2, 0, c(-1, 1)), 0,
                                      relation_table(2, 0, 0.5)),
    "every entry" = list(relation_table(c(1, 1, 2), c(2, 3, 1), 1), 10,
                         relation_table()),
    "every other entry" = list(relation_table(1:5, 0, c(1, 0, 1, 0, 1)), 1,
                               relation_table(c(1, 3, 5), 0, 0.5)),
    "NaN threshold" = list(relation_table(1:2, 0, c(1, -1)), NaN,
                           relation_table(1:2, 0, c(0.5, -0.5))),
    "NaN weight" = list(relation_table(1:2, 0, c(NaN, 1)), 1.5,
                        relation_table(1, 0, NaN)),
    "only the first threshold" = list(relation_table(1, 2, 1), c(1, 100),
                                      relation_table(1, 2, 0.5)),
    "integer threshold" = list(relation_table(1, 2, 1), 2L,
                               relation_table())
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    r <- relations_from(case[[1]])
    expect_null(native("AgeRelations", r, case[[2]]), label = name)
    expect_identical(native("GetRelations", r), case[[3]], label = name)
  }
})

test_that("AgeRelations keeps halving on every call", {
  r <- relations_from(relation_table(1, 2, 8))
  for (i in 1:3) native("AgeRelations", r, 0)
  expect_identical(native("GetRelations", r), relation_table(1, 2, 1))
})

test_that("AgeRelations reads its threshold only when there is an entry", {
  empty <- native("CreateRelations")
  expect_null(native("AgeRelations", empty, numeric()))
  expect_identical(native("GetRelations", empty), relation_table())

  r <- relations_from(relation_table(1, 2, 1))
  expect_error(native("AgeRelations", r, numeric()),
               "^'threshold' is empty: expected a number$",
               class = "std::invalid_argument")
  expect_identical(native("GetRelations", r), relation_table(1, 2, 1))
})

test_that("DeleteNodes erases every entry that touches one of the ids", {
  keys <- relation_table(c(1, 2, 2, 3), c(2, 2, 7, 4), 1:4)
  cases <- list(
    "either end" = list(keys, 2, relation_table(3, 4, 4)),
    "both ends match" = list(relation_table(c(2, 3), c(7, 4), 1), c(7, 2),
                             relation_table(3, 4, 1)),
    "not truncated" = list(relation_table(2, 3, 1), 2.5,
                           relation_table(2, 3, 1)),
    "negative ids" = list(relation_table(c(-1, 0), c(0, 1), 1:2), -1,
                          relation_table(0, 1, 2)),
    "integer ids" = list(keys, c(3L, 7L), relation_table(1:2, 2, 1:2)),
    "every entry" = list(keys, c(2, 3), relation_table()),
    "NaN and NA" = list(keys, c(NaN, NA), keys),
    "unknown ids" = list(keys, c(5, 100), keys),
    "no ids" = list(keys, numeric(), keys)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    r <- relations_from(case[[1]])
    expect_null(native("DeleteNodes", r, case[[2]]), label = name)
    expect_identical(native("GetRelations", r), case[[3]], label = name)
  }
})

test_that("weights stay exact through many additions, deletions and ageings", {
  # Keys come and go in every way the map is changed, and come back after
  # being erased; a plain named vector keyed "node1 node2" is the reference.
  set.seed(7)
  r <- native("CreateRelations")
  expected <- numeric()
  as_table <- function(weights) {
    nodes <- matrix(as.double(unlist(strsplit(names(weights), " "))), 2)
    order <- order(nodes[1, ], nodes[2, ])
    relation_table(nodes[1, order], nodes[2, order], unname(weights[order]))
  }
  for (step in 1:2000) {
    ids <- sample(0:60, sample(2:6, 1), replace = TRUE)
    native("AddRelations", r, ids)
    pairs <- utils::combn(length(ids), 2)
    for (key in paste(ids[pairs[1, ]], ids[pairs[2, ]])) {
      expected[key] <- if (is.na(expected[key])) 1 else expected[key] + 1
    }
    if (step %% 40 == 0) {
      gone <- sample(0:60, 4)
      native("DeleteNodes", r, gone)
      nodes <- strsplit(names(expected), " ")
      touched <- vapply(nodes, function(n) any(as.double(n) %in% gone), NA)
      expected <- expected[!touched]
      expect_identical(native("GetRelations", r), as_table(expected))
    }
    if (step %% 300 == 0) {
      native("AgeRelations", r, 4)
      expected <- expected / 2
      expected <- expected[expected >= 2]
      expect_identical(native("GetRelations", r), as_table(expected))
    }
  }
  expect_gt(length(expected), 500)
  expect_identical(native("GetRelations", r), as_table(expected))
})

test_that("GetRelations gives the entries in signed key order, all double", {
  r <- relations_from(relation_table(c(3, 1, -2), c(1, 5, 0), c(2, 1, 0.25)))
  table <- native("GetRelations", r)
  expect_identical(
    table,
    as.data.frame(list(node1 = c(-2, 1, 3), node2 = c(0, 5, 1),
                       weight = c(0.25, 1, 2)))
  )
  expect_identical(native("GetRelations", r), table)

  empty <- native("GetRelations", native("CreateRelations"))
  expect_identical(
    empty,
    as.data.frame(list(node1 = double(), node2 = double(), weight = double()))
  )
})

test_that("the relation entry points refuse handles they cannot use", {
  lost <- reloaded(native("CreateRelations"))
  centers <- native("CreateCenters", c(1, 2))
  calls <- list(
    AddRelations = function(h) native("AddRelations", h, c(1, 2)),
    AgeRelations = function(h) native("AgeRelations", h, 1),
    DeleteNodes = function(h) native("DeleteNodes", h, 1),
    GetRelations = function(h) native("GetRelations", h),
    DeserializeRelations = function(h) {
      native("DeserializeRelations", h, relation_table())
    }
  )
  for (name in names(calls)) {
    call <- calls[[name]]
    for (not_handle in list(1, NULL, list(), "handle")) {
      expect_error(call(not_handle), "^expecting an external pointer$",
                   class = "Rcpp::not_compatible", label = name)
    }
    for (other in list(centers, new("externalptr"))) {
      expect_error(call(other), "^expecting a kelpvane relation handle$",
                   class = "Rcpp::not_compatible", label = name)
    }
    if (name != "DeserializeRelations") {
      expect_error(
        call(lost),
        paste("^this relation handle was saved and reloaded and must be",
              "restored with DeserializeRelations first$"),
        class = "std::runtime_error", label = name
      )
    }
  }
})

test_that("the handle is checked before the argument, which must be numeric", {
  r <- native("CreateRelations")
  for (name in c("AddRelations", "AgeRelations", "DeleteNodes")) {
    expect_error(native(name, 1, "x"), "^expecting an external pointer$",
                 label = name)
    for (bad in list("1", list(1), NULL)) {
      expect_error(native(name, r, bad), "^not compatible with REALSXP$",
                   class = "Rcpp::not_compatible", label = name)
    }
  }
})
