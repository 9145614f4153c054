# The model object: an environment of class "kelpvane" holding the native
# model (`model`, an object R saves as a plain snapshot and rebuilds on
# reading), which holds every setting and everything that changes, and the
# record of the lines the last update() skipped. The environment is locked,
# so that nothing is added or replaced beside them. Models saved by 0.2.0
# kept their grouping settings (`min_weight`, `alpha`, `settings`) in it;
# the native model adopts them at its first use.

new_model <- function(radius, lambda, gap, min_weight, alpha, relation_floor,
                      scale = FALSE, centre = NULL, spread = NULL,
                      settings = list(), checkpoint = 1000, history = TRUE,
                      adaptive = FALSE, local_radius = FALSE) {
  holder <- .Call(C_ModelCreate, radius, lambda, gap, relation_floor,
                  scale, radius_warmup, centre, spread,
                  settings_code(min_weight, alpha, settings), checkpoint, history,
                  adaptive, local_radius)
  model_object(holder)
}

model_object <- function(holder) {
  m <- new.env(parent = emptyenv())
  m$model <- holder
  # The lines the last update() skipped, kept by skipped_lines().
  m$reading <- new.env(parent = emptyenv())
  lockEnvironment(m, bindings = TRUE)
  class(m) <- "kelpvane"
  m
}

# What `m$name` reads: the native model's parameters and counters, or the
# settings kept in R; NULL for any other name.
#' @export
`$.kelpvane` <- function(x, name) {
  model_field(x, name)
}

#' @export
`[[.kelpvane` <- function(x, i, ...) {
  model_field(x, i)
}

model_field <- function(m, name) {
  holder <- holder_of(m)
  if (!is.character(name) || length(name) != 1) return(NULL)
  switch(name,
    settings = grouping_settings(holder),
    k = , macro = grouping_settings(holder)[[name]],
    .Call(C_ModelField, holder, name)
  )
}

# How the native model groups, as kelpvane() was told: `k` (NULL for none),
# `macro`, and `strength = "absolute"` for a model of version 0.1.0.
grouping_settings <- function(holder) {
  k <- .Call(C_ModelField, holder, "k")
  settings <- list(k = if (k == 0L) NULL else k,
                   macro = macro_methods[.Call(C_ModelField, holder, "macro_method")])
  if (.Call(C_ModelField, holder, "absolute_strength")) settings$strength <- "absolute"
  settings
}

#' @export
`$<-.kelpvane` <- function(x, name, value) {
  refuse_change(name)
}

#' @export
`[[<-.kelpvane` <- function(x, i, ..., value) {
  refuse_change(i)
}

refuse_change <- function(name) {
  cli::cli_abort(
    c("A kelpvane model's {.field {name}} cannot be changed.",
      i = "Make another model with {.fn kelpvane}, or an independent copy with {.fn copy_model}."),
    class = "kelpvane_read_only", call = NULL
  )
}

#' Copy a stream clustering model
#'
#' A model is changed in place by [update()], and `m2 <- m` gives a second
#' name for the same model, not a copy. `copy_model()` gives an independent
#' model in the same state: updating one leaves the other as it was.
#'
#' @param model A model made by [kelpvane()].
#' @return A new model of class `"kelpvane"`.
#' @export
#' @examples
#' s <- simulate_stream(n = 2000, k = 3, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[1:1000, 1:2])
#' before <- copy_model(m)
#' update(m, s[1001:2000, 1:2])
#' c(before$seen, m$seen)
copy_model <- function(model) {
  check_model(model)
  model_object(.Call(C_ModelCopy, holder_of(model)))
}

# The native model of `m`, upgrading a model saved by kelpvane 0.1.0 first.
# A model whose saved state failed its check, or whose settings kept in R
# break kelpvane()'s rules, is refused here, at its first use, naming the
# user's call.
holder_of <- function(m) {
  if (!is.environment(m)) refuse_corrupt("it is not an environment")
  holder <- get0("model", envir = m, inherits = FALSE)
  if (is.null(holder)) holder <- upgrade_model(m)
  problem <- .Call(C_ModelProblem, holder)
  if (is.null(problem)) return(holder)
  # Read from a file: what R keeps beside the native model is checked once,
  # at the first use; a model saved by 0.2.0 kept its grouping settings
  # there, which the native model then adopts.
  if (is.na(problem)) {
    setting <- function(name) get0(name, envir = m, inherits = FALSE)
    problem <- reading_problem(setting("reading"))
    if (is.null(problem) && is.na(.Call(C_ModelField, holder, "macro_method"))) {
      problem <- settings_problem(setting("min_weight"), setting("alpha"),
                                  setting("settings"))
      if (is.null(problem)) {
        .Call(C_ModelAdoptSettings, holder,
              settings_code(setting("min_weight"), setting("alpha"), setting("settings")))
      }
    }
    if (is.null(problem)) {
      .Call(C_ModelSettingsChecked, holder)
      return(holder)
    }
  }
  refuse_corrupt(problem)
}

refuse_corrupt <- function(problem) {
  cli::cli_abort(
    c("The kelpvane model is corrupt: {problem}.",
      i = "Make a new model with {.fn kelpvane} and feed it the stream again."),
    class = "kelpvane_corrupt_model", call = user_call()
  )
}

# The outermost call of one of the package's functions: the one the user made.
user_call <- function() {
  package <- topenv()
  for (i in seq_len(sys.nframe())) {
    if (identical(topenv(environment(sys.function(i))), package)) {
      return(sys.call(i))
    }
  }
  NULL
}

# A model saved by kelpvane 0.1.0 is an environment of plain copies: the
# centers scaled by 1/radius with ids 0, 1, ... by row, their weights, and the
# relations between those ids. It becomes a native model in place, so that
# every name for it sees the upgraded model.
upgrade_model <- function(m) {
  old <- mget(c("radius", "lambda", "gap", "min_weight", "alpha",
                "coordinates", "seen", "skipped", "reference", "halvings",
                "centers", "weights", "relations"),
              envir = m, ifnotfound = list(NULL))
  holder <- tryCatch(.Call(C_ModelRestore, legacy_snapshot(old)),
                     error = function(e) e)
  if (inherits(holder, "error")) {
    cli::cli_abort(
      c("The kelpvane model was saved by kelpvane 0.1.0 and its saved state cannot be read: {conditionMessage(holder)}.",
        i = "Make a new model with {.fn kelpvane} and feed it the stream again."),
      class = "kelpvane_corrupt_model", call = user_call()
    )
  }
  .Call(C_ModelAdoptSettings, holder,
        settings_code(old$min_weight, old$alpha, legacy_settings))
  rm(list = ls(m, all.names = TRUE), envir = m)
  assign("model", holder, envir = m)
  assign("reading", new.env(parent = emptyenv()), envir = m)
  lockEnvironment(m, bindings = TRUE)
  holder
}

# Version 0.1.0 knew only absolute strength and relation-joined groups.
legacy_settings <- list(k = NULL, macro = "relations", strength = "absolute")

legacy_snapshot <- function(old) {
  problem <- settings_problem(old$min_weight, old$alpha, legacy_settings)
  if (!is.null(problem)) cli::cli_abort(problem)
  number <- function(x) if (is.numeric(x) && length(x) == 1) as.double(x) else NA_real_
  coordinates <- if (is.null(old$coordinates)) character() else old$coordinates
  d <- length(coordinates)
  weights <- old$weights
  n <- length(weights)
  centers <- if (n == 0) matrix(0, 0, d) else old$centers * number(old$radius)
  if (!is.matrix(centers) || !is.double(centers) || nrow(centers) != n ||
      ncol(centers) != d) {
    cli::cli_abort("its centers do not match its weights")
  }
  origin <- if (number(old$seen) > 0) {
    if (n > 0) centers[1, ] else rep(0, d)
  } else {
    double()
  }
  relations <- old$relations
  a <- pmin(relations$node1, relations$node2) + 1
  b <- pmax(relations$node1, relations$node2) + 1
  lambda <- number(old$lambda)
  # The snapshot of a new model holds every field with its type; the old
  # model's copies replace those it had.
  snapshot <- .Call(C_ModelSnapshot,
                    .Call(C_ModelCreate, 1, 0, 1, 0, FALSE, 1, NULL, NULL,
                          settings_code(old$min_weight, old$alpha, legacy_settings), 1000,
                          TRUE, FALSE, FALSE))
  # Adopted once the model is built, which then groups (see holder_of()).
  snapshot$macro_method <- 0L
  fields <- list(
    radius = number(old$radius),
    lambda = lambda,
    gap = number(old$gap),
    relation_floor = number(old$alpha) * number(old$min_weight),
    warmup = as.double(radius_warmup),
    coordinates = coordinates,
    clock = number(old$seen),
    points = number(old$seen),
    # Without fading, the time weights are relative to changes nothing.
    reference = if (identical(lambda, 0)) 0 else number(old$reference),
    halvings = number(old$halvings),
    skipped = number(old$skipped),
    next_id = n + 1,
    origin = as.double(origin),
    ids = as.double(seq_len(n)),
    positions = unname(centers - rep(origin, each = n)),
    weights = as.double(unname(weights)),
    labels = rep(NA_integer_, n),
    relation_a = as.double(a),
    relation_b = as.double(b),
    relation_weight = as.double(relations$weight)
  )
  stopifnot(names(fields) %in% names(snapshot))
  snapshot[names(fields)] <- fields
  snapshot
}

dimension <- function(m) .Call(C_ModelField, holder_of(m), "dimension")
