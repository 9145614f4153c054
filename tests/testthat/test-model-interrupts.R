# An update() stopped midway leaves the model of the points it took, says how
# many, and saves consistently even from a handler while it stops.

test_that("an update() stopped by a time limit holds exactly the rows it took", {
  set.seed(12)
  x <- matrix(runif(3e6), ncol = 2)
  for (limit in c(0.05, 0.2)) {
    m <- kelpvane(radius = 0.02, lambda = 0.01, gap = 1)
    file <- tempfile(fileext = ".rds")
    said <- NULL
    stopped <- tryCatch(
      withCallingHandlers(
        {
          setTimeLimit(elapsed = limit, transient = TRUE)
          update(m, x)
        },
        error = function(e) saveRDS(m, file),
        kelpvane_stopped = function(message) {
          said <<- conditionMessage(message)
          invokeRestart("muffleMessage")
        }
      ),
      error = function(e) conditionMessage(e)
    )
    setTimeLimit()
    expect_match(stopped, "time limit", info = limit)
    taken <- m$seen
    expect_gt(taken, 0)
    expect_lt(taken, nrow(x))
    expect_match(said, sprintf("first %s rows", format(taken, big.mark = ",")),
                 fixed = TRUE, info = limit)
    prefix <- kelpvane(radius = 0.02, lambda = 0.01, gap = 1)
    update(prefix, x[seq_len(taken), ])
    expect_identical(model_state(m), model_state(prefix), info = limit)
    expect_identical(model_state(readRDS(file)), model_state(prefix), info = limit)
    unlink(file)
  }
})
