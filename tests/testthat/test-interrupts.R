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

# A long update() stopped at a random moment must leave the model at a point
# boundary: it has seen some k points, equals the model of the first k points
# fed in one call, says k, and a save taken while the stop unwinds reloads to
# a model that carries on as if nothing had happened.
long_stream <- reference_stream(4e5, 2, k = 5, spread = 0.05, seed = 7)
stream_settings <- list(radius = 0.05, lambda = 0.01, gap = 50, min_weight = 2,
                        alpha = 0.1)

model_of <- function(rows) {
  m <- do.call(kelpvane, stream_settings)
  update(m, long_stream[rows, , drop = FALSE], progress = FALSE)
  m
}

# Runs update() over the whole stream while `stopper(delay)` arranges for it
# to be stopped `delay` seconds in; saves the model to `file` from a calling
# handler at the stop. Returns the model and every condition seen.
stopped_update <- function(stopper, delay, file) {
  m <- do.call(kelpvane, stream_settings)
  conditions <- list()
  saved <- FALSE
  record <- function(condition) {
    conditions[[length(conditions) + 1]] <<- condition
    if (!saved && inherits(condition, c("interrupt", "error"))) {
      saveRDS(m, file)
      saved <<- TRUE
    }
    if (inherits(condition, "message")) invokeRestart("muffleMessage")
  }
  tryCatch(
    withCallingHandlers(
      {
        stopper(delay)
        update(m, long_stream, progress = FALSE)
        # Not stopped in time: let the stop land here instead (Sys.sleep()
        # does not see time limits).
        until <- Sys.time() + delay + 1
        while (Sys.time() < until) NULL
      },
      condition = record
    ),
    interrupt = function(i) NULL,
    error = function(e) NULL
  )
  setTimeLimit()
  list(model = m, conditions = conditions, saved = saved)
}

stoppers <- list(
  "time limit" = function(delay) setTimeLimit(elapsed = delay, transient = TRUE),
  # A subshell, since system() waits for all that comes before its "&".
  "SIGINT" = function(delay) {
    system(sprintf("(sleep %.3f; kill -INT %d)", delay, Sys.getpid()),
           wait = FALSE)
  }
)

# TRUE when the message of `condition` gives the count k (with or without
# thousands separators).
mentions <- function(condition, k) {
  message <- paste(conditionMessage(condition), collapse = " ")
  grepl(sprintf("\\b%d\\b", k), gsub(",", "", message))
}

test_that("an update() stopped by a time limit or a signal stops at a point boundary", {
  skip_on_os("windows")
  full_time <- system.time(whole <- model_of(seq_len(nrow(long_stream))))[["elapsed"]]
  set.seed(8)
  for (name in names(stoppers)) {
    delay <- stats::runif(1, 0.1, 0.8) * full_time
    info <- sprintf("%s after %.3f s", name, delay)
    file <- tempfile(fileext = ".rds")
    run <- stopped_update(stoppers[[name]], delay, file)
    m <- run$model
    k <- summary(m)$seen
    expect_true(run$saved, info = info)
    # R looks at time limits only now and then, so one may land only after
    # update() has returned; a signal lands within.
    if (name == "SIGINT") expect_true(k < nrow(long_stream), info = info)
    if (k > 0 && k < nrow(long_stream)) {
      expect_true(any(vapply(run$conditions, mentions, TRUE, k = k)), info = info)
    }
    expect_identical(step_state(micro_state(m)),
                     step_state(micro_state(model_of(seq_len(k)))), info = info)

    back <- readRDS(file)
    unlink(file)
    expect_identical(summary(back)$seen, k, info = info)
    for (model in list(m, back)) {
      rest <- long_stream[seq_len(nrow(long_stream)) > summary(model)$seen, ,
                          drop = FALSE]
      update(model, rest, progress = FALSE)
      expect_identical(step_state(micro_state(model)),
                       step_state(micro_state(whole)), info = info)
    }
  }
})
