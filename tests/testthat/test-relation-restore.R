test_that("DeserializeRelations returns a live handle as it is", {
  r <- relations_from(relation_table(1, 2, 3))
  for (table in list(NULL, "x", data.frame(node1 = "a"), new.env(), r)) {
    expect_identical(native("DeserializeRelations", r, table), r)
  }
  expect_identical(native("GetRelations", r), relation_table(1, 2, 3))
})

test_that("a map survives saveRDS and readRDS through its table", {
  r <- native("CreateRelations")
  native("AddRelations", r, c(5, -3, 2147483647, 0, 5))
  native("AddRelations", r, c(0, 5))
  native("AgeRelations", r, 0.6)
  saved <- native("GetRelations", r)
  file <- tempfile(fileext = ".rds")
  saveRDS(list(handle = r, table = saved), file)
  back <- readRDS(file)
  unlink(file)

  restored <- native("DeserializeRelations", back$handle, back$table)
  expect_identical(native("GetRelations", restored), saved)
  expect_identical(native("DeserializeRelations", restored, NULL), restored)
  # The reloaded handle stays empty; only the returned one holds the map.
  expect_error(native("GetRelations", back$handle), "restored with")
})

test_that("DeserializeRelations reads tables of other shapes by column name", {
  cases <- list(
    "columns reordered, extra columns" = list(
      data.frame(weight = c(4, 5), extra = "a", node2 = c(2, 3),
                 node1 = c(1, 1)),
      relation_table(1, 2:3, 4:5)
    ),
    "last row wins" = list(relation_table(c(1, 2, 1), 2, c(3, 1, 5)),
                           relation_table(1:2, 2, c(5, 1))),
    "first of two same-named columns" = list(
      data.frame(node1 = 1, Weight = 9, node2 = 2, weight = 3, weight = 4,
                 check.names = FALSE),
      relation_table(1, 2, 3)
    ),
    "factors give their codes" = list(
      data.frame(node1 = factor(c("b", "a")), node2 = factor("z"),
                 weight = factor(c("7", "8"))),
      relation_table(1:2, 1, 2:1)
    ),
    "integer and logical columns" = list(
      data.frame(node1 = 1:2, node2 = c(TRUE, FALSE), weight = c(TRUE, NA)),
      relation_table(1:2, 1:0, c(1, NA))
    ),
    "node ids truncated" = list(relation_table(c(2.7, -0.5), 1, 1),
                                relation_table(c(0, 2), 1, 1)),
    "a plain named list" = list(list(node1 = 1, node2 = 2:3, weight = 0.5),
                                relation_table(1, 2:3, 0.5)),
    "a matrix with column names" = list(
      cbind(weight = 6, node1 = 1, node2 = 2),
      relation_table(1, 2, 6)
    ),
    "no rows" = list(relation_table(), relation_table())
  )
  for (name in names(cases)) {
    r <- native("DeserializeRelations", reloaded(native("CreateRelations")),
                cases[[name]][[1]])
    expect_identical(native("GetRelations", r), cases[[name]][[2]],
                     label = name)
  }
})

test_that("DeserializeRelations reports tables it cannot read", {
  not_a_frame <- "could not convert using R function : as.data.frame"
  cases <- list(
    "no weight column" = list(data.frame(node1 = 1, node2 = 2),
                              "index out of bounds",
                              "Rcpp::index_out_of_bounds"),
    "no columns" = list(data.frame(), "index out of bounds",
                        "Rcpp::index_out_of_bounds"),
    "no names" = list(structure(list(1, 2, 3), class = "data.frame"),
                      "index out of bounds", "Rcpp::index_out_of_bounds"),
    "names in another case" = list(data.frame(Node1 = 1, node2 = 2, weight = 3),
                                   "index out of bounds",
                                   "Rcpp::index_out_of_bounds"),
    "a data frame in name only" = list(
      structure(c(node1 = 1, node2 = 2, weight = 3), class = "data.frame"),
      "index out of bounds", "Rcpp::index_out_of_bounds"
    ),
    "character nodes" = list(data.frame(node1 = "1", node2 = 2, weight = 3),
                             "not compatible with INTSXP",
                             "Rcpp::not_compatible"),
    "list nodes, checked before a missing weight" = list(
      data.frame(node1 = 1, node2 = I(list(2))), "not compatible with INTSXP",
      "Rcpp::not_compatible"
    ),
    "character weights" = list(data.frame(node1 = 1, node2 = 2, weight = "3"),
                               "not compatible with REALSXP",
                               "Rcpp::not_compatible"),
    "as.data.frame fails" = list(new.env(), not_a_frame,
                                 "Rcpp::not_compatible"),
    "a call is passed, not evaluated" = list(
      quote(list(node1 = 1, node2 = 2, weight = 3)), not_a_frame,
      "Rcpp::not_compatible"
    ),
    "as.list fails" = list(native("CreateCenters", 1),
                           "could not convert using R function : as.list",
                           "Rcpp::not_compatible"),
    "an NA node" = list(
      data.frame(node1 = 1, node2 = c(2, NA), weight = 1),
      paste("the 'node2' column of the relation table is NA in row 2: a node",
            "must be an integer from -2147483647 to 2147483647"),
      "std::invalid_argument"
    ),
    "a short node column" = list(
      structure(list(node1 = 1, node2 = 1:2, weight = 1:3),
                class = "data.frame"),
      paste("the 'node1' column of the relation table is shorter than its",
            "'weight' column (1 and 3 elements)"),
      "std::invalid_argument"
    )
  )
  lost <- reloaded(native("CreateRelations"))
  for (name in names(cases)) {
    case <- cases[[name]]
    printed <- capture.output(
      expect_error(native("DeserializeRelations", lost, case[[1]]), case[[2]],
                   fixed = TRUE, class = case[[3]], label = name),
      type = "message"
    )
    expect_identical(printed, character(), label = name)
  }
  expect_warning(
    expect_error(native("DeserializeRelations", lost,
                        relation_table(3e9, 1, 1)),
                 "'node1' column of the relation table is NA in row 1",
                 class = "std::invalid_argument"),
    "NAs introduced by coercion to integer range"
  )
  # Nothing was built and the lost handle can still be restored.
  r <- native("DeserializeRelations", lost, relation_table(1, 2, 3))
  expect_identical(native("GetRelations", r), relation_table(1, 2, 3))
})

test_that("a user's own as.list or as.data.frame does not take over", {
  env <- globalenv()
  assign("as.list", function(...) stop("the user's as.list"), envir = env)
  assign("as.data.frame", function(...) stop("the user's as.data.frame"),
         envir = env)
  on.exit(rm("as.list", "as.data.frame", envir = env))

  r <- native("DeserializeRelations", reloaded(native("CreateRelations")),
              cbind(node1 = 1, node2 = 2, weight = 3))
  expect_identical(native("GetRelations", r), relation_table(1, 2, 3))
})
