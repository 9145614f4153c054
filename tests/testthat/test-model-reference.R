# The package's model against the plain-R reference of the per-point step
# (helper-reference.R): the same stream must give bit-identical centers,
# weights and relations, over settings that reach every branch of the step.

expect_matches_reference <- function(points, settings, info) {
  m <- do.call(kelpvane, settings)
  update(m, points)
  ref <- reference_update(reference_model(m$radius, m$lambda, m$gap,
                                          m$relation_floor), points)
  expect_identical(m$seen, ref$t, info = info)
  expect_identical(step_state(micro_state(m)), step_state(reference_state(ref)),
                   info = info)
  ref
}

test_that("the model matches the reference over fading rates and sweep gaps", {
  grid <- expand.grid(lambda = c(0, 0.001, 0.1, 1, 64), gap = c(1, 3, 1000))
  for (i in seq_len(nrow(grid))) {
    settings <- list(radius = 0.1, lambda = grid$lambda[i], gap = grid$gap[i],
                     min_weight = 2, alpha = 0.1)
    info <- sprintf("lambda %g, gap %g", grid$lambda[i], grid$gap[i])
    expect_matches_reference(reference_stream(400, 2, seed = i), settings, info)
  }
})

test_that("the model matches the reference in 1 and 5 dimensions, far from the origin and on a long stream", {
  cases <- list(
    "1-D" = list(d = 1, n = 400, radius = 0.03, alpha = 0.1, offset = 0),
    "1-D, relations kept" = list(d = 1, n = 400, radius = 0.03, alpha = 0, offset = 0),
    "5-D" = list(d = 5, n = 400, radius = 0.3, alpha = 0.1, offset = 0),
    "5-D, relations kept" = list(d = 5, n = 400, radius = 0.3, alpha = 0, offset = 0),
    "2-D at 1e6" = list(d = 2, n = 400, radius = 0.035, alpha = 0.1, offset = 1e6),
    "2-D at -1e7" = list(d = 2, n = 400, radius = 0.035, alpha = 0.1, offset = -1e7),
    "2-D, 3000 points" = list(d = 2, n = 3000, radius = 0.05, alpha = 0.1, offset = 0),
    # A floor above 1: most relations drop at the first halving after they
    # are made.
    "2-D, a floor of 12" = list(d = 2, n = 1000, radius = 0.05, alpha = 0.5, offset = 0,
                                min_weight = 40)
  )
  reached <- 0
  for (name in names(cases)) {
    case <- cases[[name]]
    points <- reference_stream(case$n, case$d, offset = case$offset, seed = case$d)
    settings <- list(radius = case$radius, lambda = 0.05, gap = 7,
                     min_weight = case$min_weight %||% 2, alpha = case$alpha)
    ref <- expect_matches_reference(points, settings, name)
    reached <- reached + ref$events
  }
  # The streams block pulls, remove centers that still have relations, move
  # the reference and drop relations at halvings.
  expect_true(all(reached > 0), info = paste(names(reached), reached))
})

test_that("rows so far from the first point that distances could overflow are refused", {
  limit <- sqrt(.Machine$double.xmax / 2) / 2
  # The first point need only be finite; later ones are measured from it.
  far_start <- rbind(c(1e150, -1e150), c(1e150, -1e150) + 1e140)
  m <- kelpvane(radius = 1)
  update(m, far_start)
  expect_identical(m$seen, 2)

  near <- kelpvane(radius = 1)
  too_far <- rbind(c(0, 0), c(0, limit), c(1, 1))
  expect_error(update(near, too_far), "Row 2", class = "kelpvane_bad_input")
  expect_identical(near$seen, 0)
  update(near, too_far, skip_invalid = TRUE)
  expect_identical(c(near$seen, near$skipped), c(2, 1))
  update(near, rbind(c(0, limit * (1 - 1e-12))))
  expect_identical(near$seen, 3)
})

test_that("on stream times the model matches the reference, through gaps with no point", {
  # Times with ties, fractions and jumps over several sweeps and halvings.
  set.seed(9)
  steps <- sample(c(0, 0.25, 1, 2.5, 40), 400, replace = TRUE, prob = c(1, 3, 4, 2, 0.3))
  times <- 3 + cumsum(steps)
  for (setting in list(c(lambda = 0.05, gap = 10), c(lambda = 1, gap = 3),
                       c(lambda = 64, gap = 1))) {
    points <- reference_stream(400, 2, seed = 12)
    m <- kelpvane(radius = 0.1, lambda = setting[["lambda"]], gap = setting[["gap"]],
                  min_weight = 2, alpha = 0.1)
    update(m, points, time = times)
    ref <- reference_update(reference_model(m$radius, m$lambda, m$gap, m$relation_floor),
                            points, times)
    info <- paste(names(setting), setting, collapse = ", ")
    expect_identical(m$clock, ref$t, info = info)
    expect_identical(m$halvings, ref$halvings, info = info)
    expect_identical(step_state(micro_state(m)), step_state(reference_state(ref)),
                     info = info)
    expect_gt(ref$events[["removed"]], 0)
  }
})
