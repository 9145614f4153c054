# Rcpp's evaluation of R code turns an interrupt into a C++ exception that is
# not a std::exception; it must reach R as the interrupt it was.
test_that("an interrupt while DeserializeRelations converts its table stays an interrupt", {
  skip_on_os("windows")
  lost <- reloaded(native("CreateRelations"))
  # A table whose conversion is interrupted, as by Ctrl-C.
  registerS3method("as.data.frame", "interrupting", function(x, ...) {
    tools::pskill(Sys.getpid(), tools::SIGINT)
    Sys.sleep(1)
    data.frame(node1 = 1, node2 = 2, weight = 1)
  })
  outcome <- tryCatch(
    native("DeserializeRelations", lost, structure(list(), class = "interrupting")),
    interrupt = function(i) "interrupt",
    error = function(e) conditionMessage(e)
  )
  expect_identical(outcome, "interrupt")
})
