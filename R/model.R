#' Create a stream clustering model
#'
#' `kelpvane()` makes an empty model. Feed it points with [update()] (one row
#' at a time, in order), then read it with [micro_clusters()],
#' [macro_clusters()], [predict()], [summary()] and [plot()].
#'
#' @section How the model works:
#' The model keeps *micro-clusters*: centers with a weight, held in an exact
#' KD-tree index in native memory, and a graph of *relations* that counts how
#' often two centers were close to the same point. For every arriving point
#' `x`, with `t` the number of points seen so far:
#'
#' 1. Every weight fades by a factor `2^(-lambda)`. Center weights fade
#'    exactly: they are stored relative to a reference time that moves forward
#'    at every sweep (step 4), so neither overflow nor underflow can occur over
#'    millions of points. Relation weights fade in steps: they are halved once
#'    per half-life (`1 / lambda` points) and scaled by the fading still owed
#'    since the last halving whenever they are compared with center weights.
#' 2. The search runs in coordinates divided by `radius`, where distance 1
#'    means distance `radius` in data units.
#' 3. Every center closer than `radius` to `x` is pulled toward it by a
#'    weighted mean (a move is skipped when it would bring two of the centers
#'    found closer than `radius` to each other) and gains weight 1. When none
#'    is found, `x` becomes a new center of weight 1. When two or more are
#'    found, the relation of each pair of them gains 1.
#' 4. Every `gap` points, centers whose weight has faded below that of a center
#'    which absorbed a single point `gap` points ago (`2^(-lambda * gap)`) are
#'    removed together with their relations. At each halving, relations too
#'    weak to ever join two strong centers are dropped: those below
#'    `alpha * min_weight * 2^(-2 * lambda * gap)`. (Strong centers weigh at
#'    least `min_weight` times the mean weight, and no live center weighs
#'    less than a point absorbed two sweeps ago.)
#'
#' `lambda = 0` turns fading off: weights then count points, and no center is
#' ever removed.
#'
#' @section Macro-clusters:
#' Macro-clusters are formed on demand (by [predict()], [micro_clusters()],
#' [macro_clusters()], [summary()], ...) from the *strong* micro-clusters:
#' those whose weight is at least `min_weight` times the mean weight of all
#' live micro-clusters. Weak micro-clusters belong to no macro-cluster. Each
#' strong micro-cluster counts by its weight, and `macro` chooses how they are
#' grouped:
#'
#' * `"density"` (the default): two strong micro-clusters closer than 2
#'   radii (so that a point can lie within the radius of both) are
#'   neighbours, and the density around each is its weight plus
#'   those of its neighbours, discounted by a Gaussian of their distance (1.5
#'   radii wide). Each micro-cluster climbs to its densest neighbour until it
#'   reaches a peak; each peak's micro-clusters form a group. Two neighbouring
#'   groups merge when the density between them stays above 70% of the lower
#'   peak; then each group holding less than 5% of the strong weight merges
#'   with the neighbour it shares the fullest valley with. A thin bridge
#'   between two dense clusters is a deep valley, so it does not join them.
#'   Given `k`, the groups merge, the fullest valley first, until `k` remain;
#'   valleys toward micro-clusters farther than 2 radii count too, thinned by
#'   the same Gaussian, and groups that still have no path between them are
#'   taken down to `k` by weighted k-means on their means. When the density
#'   has fewer than `k` peaks, the `k` groups are those of `"kmeans"`.
#' * `"relations"`: the same peaks and valleys, with the relations as the only
#'   neighbours: two strong micro-clusters are neighbours when their relation
#'   weight divided by the mean of their two weights is at least `alpha`.
#' * `"kmeans"` (needs `k`): `k` groups by weighted k-means on the centers of
#'   the strong micro-clusters (the best of 10 k-means++ starts, with a fixed
#'   seed, so the same model always gives the same groups).
#'
#' The defaults were chosen on a benchmark of 28 labelled data sets and six
#' simulated streams (`bench/quality.R` in the package sources).
#'
#' @section Choosing the radius:
#' `radius` is the size of a micro-cluster in data units. It must be well
#' below the gap between the clusters you want told apart, and large enough
#' that a typical point finds a center. Without a `radius`, the model buffers
#' the first 1,000 points of the stream (or all of them, if the stream is
#' shorter when the model is first read) and chooses one by the rule of
#' [suggest_radius()]: the distance below which 2% of all pairs of those
#' points lie. The other defaults suit streams whose clusters change over a
#' few thousand points.

#' @section Saving:
#' A model is an environment, so [update()] changes it in place and the model
#' needs no reassignment. After every call that changes it, the model keeps
#' plain R copies of its native state (the centers, their weights and the
#' relations), so `saveRDS()` can save it at any time. After `readRDS()` the
#' native state is rebuilt from those copies by the next [update()]. Every
#' `update()` ends by rebuilding its center index from the copy it keeps,
#' exactly as a reloaded model does, so a reloaded model carries on precisely
#' as the saved one would have.
#'
#' @param radius Radius of a micro-cluster in data units: a positive, finite
#'   number, or `NULL` (the default) to choose one from the first points; see
#'   "Choosing the radius".
#' @param lambda Fading rate per point: weights halve every `1 / lambda`
#'   points. A number from 0 to 64: 0 turns fading off, and at 64 a weight
#'   has faded to nothing (2^-64) one point later.
#' @param gap Number of points between two sweeps that remove faded centers: a
#'   positive whole number. About one half-life (`1 / lambda`) works well.
#' @param min_weight Share of the mean weight of the live micro-clusters
#'   that a micro-cluster needs to be *strong*, that is, to take part in
#'   macro-clusters: a number at least 0. Weights count points absorbed,
#'   faded, so at the default 0.2 a micro-cluster is strong once it holds a
#'   fifth of the points of an average one.
#' @param alpha Share of their mean weight that the relation of two strong
#'   micro-clusters must reach to join them with `macro = "relations"`: a
#'   number in \[0, 1\].
#' @param k Number of macro-clusters wanted: a positive whole number, or
#'   `NULL` (the default) to find it from the data.
#' @param macro How strong micro-clusters are grouped into macro-clusters:
#'   `"density"` (the default), `"relations"` or `"kmeans"` (which needs
#'   `k`); see "Macro-clusters".
#' @return A model of class `"kelpvane"`, with no points yet.
#' @seealso [update.kelpvane()], [predict.kelpvane()], [plot.kelpvane()]
#' @export
#' @examples
#' s <- simulate_stream(n = 2000, k = 3, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[, 1:2])
#' m
#' m3 <- kelpvane(radius = 0.1, k = 3, macro = "kmeans")
#' update(m3, s[, 1:2])
#' table(macro_clusters(m3)$macro)
kelpvane <- function(radius = NULL, lambda = 0.001, gap = 1000,
                     min_weight = 0.2, alpha = 0.1, k = NULL, macro = NULL) {
  if (!is.null(radius)) {
    check_number(radius, "radius", function(x) x > 0 && is.finite(x),
                 "a positive finite number or NULL")
  }
  check_number(lambda, "lambda", function(x) x >= 0 && x <= 64,
               "a number from 0 to 64")
  check_number(gap, "gap", function(x) x >= 1 && x == trunc(x) && x < 2^52,
               "a positive whole number")
  check_number(min_weight, "min_weight", function(x) x >= 0 && is.finite(x),
               "a finite number at least 0")
  check_number(alpha, "alpha", function(x) x >= 0 && x <= 1,
               "a number between 0 and 1")
  if (!is.null(k)) {
    check_number(k, "k", function(x) x >= 1 && x == trunc(x) && x < 2^31,
                 "a positive whole number or NULL")
  }
  macro <- macro %||% "density"
  check_choice(macro, "macro", macro_methods)
  if (macro == "kmeans" && is.null(k)) {
    cli::cli_abort("{.arg macro} = {.val kmeans} needs {.arg k}.",
                   class = "kelpvane_bad_argument")
  }

  m <- new.env(parent = emptyenv())
  m$radius <- if (is.null(radius)) NULL else as.double(radius)
  m$lambda <- as.double(lambda)
  m$gap <- as.double(gap)
  m$min_weight <- as.double(min_weight)
  m$alpha <- as.double(alpha)
  m$settings <- list(k = if (is.null(k)) NULL else as.integer(k),
                     macro = macro)
  # Relations weaker than this, in weight units, can never join two strong
  # micro-clusters: strong ones weigh at least min_weight times the mean
  # weight, and no live micro-cluster weighs less than a point absorbed two
  # sweeps ago.
  m$relation_floor <- m$alpha * m$min_weight * 2^(-2 * m$lambda * m$gap)
  m$coordinates <- NULL   # column names, fixed by the first point
  m$seen <- 0             # points absorbed
  m$skipped <- 0          # rows skipped for missing or infinite values
  m$reference <- 0        # time the stored center weights are relative to
  m$halvings <- 0         # relation halvings done
  # Plain copies of the native state, current after every update(). Center
  # ids are the row numbers minus 1.
  m$centers <- NULL       # coordinates divided by radius, one row per center
  m$weights <- stats::setNames(numeric(), character())
  m$relations <- data.frame(node1 = numeric(), node2 = numeric(),
                            weight = numeric())
  m$center_handle <- NULL
  m$relation_handle <- NULL
  class(m) <- "kelpvane"
  m
}

check_number <- function(x, name, valid, what) {
  call <- sys.call(-1)
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && valid(x)
  if (!ok) {
    cli::cli_abort("{.arg {name}} must be {what}, not {describe(x)}.",
                   class = "kelpvane_bad_argument", call = call)
  }
}

check_choice <- function(x, name, choices) {
  call <- sys.call(-1)
  if (!is.character(x) || length(x) != 1 || !x %in% choices) {
    cli::cli_abort(
      "{.arg {name}} must be one of {.or {.val {choices}}}, not {describe(x)}.",
      class = "kelpvane_bad_argument", call = call
    )
  }
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.atomic(x) && length(x) == 1) {
    return(if (is.character(x)) encodeString(x, quote = "\"") else format(x))
  }
  what <- if (is.atomic(x)) paste(typeof(x), "vector") else class(x)[1]
  article <- if (grepl("^[aeiou]", what)) "an" else "a"
  paste(article, what, "of length", length(x))
}

dimension <- function(m) length(m$coordinates)

#' @export
print.kelpvane <- function(x, ...) {
  state <- micro_state(x)
  macro <- macro_labels(x, state)
  strong <- sum(strong_centers(x, state))
  skipped <- if (x$skipped > 0) sprintf(" (%s skipped)", count(x$skipped)) else ""
  cat(sprintf("<kelpvane model> %s points seen%s\n", count(x$seen), skipped))
  cat(sprintf("  micro-clusters: %s (%s strong, %s weak)\n",
              count(length(macro)), count(strong),
              count(length(macro) - strong)))
  cat(sprintf("  macro-clusters: %s\n", count(max(c(0L, macro), na.rm = TRUE))))
  cat("  parameters:", parameter_text(x), "\n")
  invisible(x)
}

#' Summarise a stream clustering model
#'
#' @param object A model made by [kelpvane()].
#' @param x A summary made by `summary()`.
#' @param ... Unused.
#' @return `summary()` returns an object of class `"summary.kelpvane"`: a list
#'   with the counts of points seen and skipped, the dimension, the numbers of
#'   micro-clusters (strong and weak) and relations, the parameters, and
#'   `macro`, a data frame with one row per macro-cluster: its number, how many
#'   micro-clusters it has, their total weight, and their weighted mean (in
#'   data units).
#' @export
#' @examples
#' s <- simulate_stream(n = 2000, k = 3, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[, 1:2])
#' summary(m)
summary.kelpvane <- function(object, ...) {
  state <- micro_state(object)
  weights <- state$weight
  macro <- macro_labels(object, state)
  ids <- sort(unique(macro[!is.na(macro)]))
  table <- data.frame(macro = ids)
  table$micro_clusters <- vapply(ids, function(k) sum(macro %in% k), 0L)
  table$weight <- vapply(ids, function(k) sum(weights[macro %in% k]), 0)
  for (j in seq_len(dimension(object))) {
    column <- state$centers[, j]
    table[[object$coordinates[j]]] <- vapply(ids, function(k) {
      members <- macro %in% k
      sum(column[members] * weights[members]) / sum(weights[members])
    }, 0)
  }
  strong <- sum(strong_centers(object, state))
  structure(list(
    seen = object$seen,
    skipped = object$skipped,
    dimension = dimension(object),
    micro_clusters = length(weights),
    strong = strong,
    weak = length(weights) - strong,
    relations = nrow(state$relations),
    parameters = parameters(object),
    macro = table
  ), class = "summary.kelpvane")
}

#' @rdname summary.kelpvane
#' @export
print.summary.kelpvane <- function(x, ...) {
  cat(sprintf("kelpvane model of dimension %s\n",
              if (x$dimension == 0) "(not yet fixed)" else x$dimension))
  cat(sprintf("  points seen: %s, rows skipped: %s\n", count(x$seen),
              count(x$skipped)))
  cat(sprintf("  micro-clusters: %s (%s strong, %s weak), relations: %s\n",
              count(x$micro_clusters), count(x$strong), count(x$weak),
              count(x$relations)))
  cat("  parameters:", paste(names(x$parameters), "=",
                             vapply(x$parameters, format, ""),
                             collapse = ", "), "\n")
  cat(sprintf("  macro-clusters: %s\n", count(nrow(x$macro))))
  if (nrow(x$macro) > 0) print(x$macro, row.names = FALSE, digits = 4)
  invisible(x)
}

parameters <- function(m) {
  list(radius = m$radius %||% NA_real_, lambda = m$lambda, gap = m$gap,
       min_weight = m$min_weight, alpha = m$alpha)
}

parameter_text <- function(m) {
  p <- parameters(m)
  paste(names(p), "=", vapply(p, format, ""), collapse = ", ")
}

macro_methods <- c("density", "relations", "kmeans")

count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)

check_model <- function(model) {
  call <- sys.call(-1)
  if (!inherits(model, "kelpvane")) {
    cli::cli_abort("{.arg model} must be a kelpvane model, not {describe(model)}.",
                   class = "kelpvane_bad_argument", call = call)
  }
}
