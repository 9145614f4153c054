# Nothing told R how many arguments each entry point takes, so a .Call with
# too few handed the C function whatever its registers held, and R crashed.
# The calls run in a child R process, so that a crash fails this test instead
# of ending the test run.
test_that(".Call with the wrong number of arguments is an R error, not a crash", {
  script <- sprintf('
    .libPaths(%s)
    library(kelpvane)
    h <- .Call("CreateCenters", c(1, 2), PACKAGE = "kelpvane")
    r <- .Call("CreateRelations", PACKAGE = "kelpvane")
    m <- .Call("ModelCreate", 1, 0, 10, 0, FALSE, 10, NULL, NULL, c(1, 0, 0.2, 0.1, 0), 1000,
               TRUE, FALSE, FALSE, PACKAGE = "kelpvane")
    calls <- list(
      quote(.Call("AddPoint", h, PACKAGE = "kelpvane")),
      quote(.Call("RadiusSearch", h, c(0, 0), PACKAGE = "kelpvane")),
      quote(.Call("ModelAbsorb", m, matrix(0, 1, 2), 1, PACKAGE = "kelpvane")),
      quote(.Call("GetRelations", PACKAGE = "kelpvane")),
      quote(.Call("DeserializeRelations", r, PACKAGE = "kelpvane")),
      quote(.Call("CreateRelations", r, PACKAGE = "kelpvane"))
    )
    for (call in calls) {
      cat(tryCatch({ eval(call); "no error" }, error = function(e) "error"), "\\n")
    }', deparse1(.libPaths()))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("-e", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE))
  expect_identical(trimws(out), rep("error", 6))
})
