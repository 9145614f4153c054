#' Create a stream clustering model
#'
#' `kelpvane()` makes an empty model. Feed it points with [update()] (one row
#' at a time, in order), then read it with [micro_clusters()],
#' [macro_clusters()], [predict()], [summary()] and [plot()].
#'
#' @section How the model works:
#' The model keeps *micro-clusters*: centers with a weight, held in an exact
#' index in native memory, and *relations* that count how often two centers
#' were close to the same point. Its clock `t` counts the points absorbed.
#' Positions are kept in double precision relative to the first point, so
#' data far from the origin (coordinates in metres, prices, timestamps)
#' clusters exactly as the same data near it. Every point `x` is absorbed in
#' order by these steps, where `r` is the radius, `d2(a, b)` the squared
#' distance summed over the coordinates in order, and each center's stored
#' weight `s` stands for the weight `s * 2^(-lambda * (t - reference))`:
#'
#' 1. `t` grows by 1; the first point ever becomes the origin `o`, and the
#'    point is taken as `q = x - o`.
#' 2. New weight counts `grow = 2^(lambda * (t - reference))` in stored units.
#' 3. The centers found are those with `d2(p, q) < r^2`, in the order of their
#'    ids (1, 2, 3, ... in order of creation, never reused).
#' 4. None found: `q` becomes a new center of stored weight `grow`.
#' 5. `b` found: each is pulled to `(p * w + q / b) / (1 / b + w)`, `w` being
#'    its weight before this point, except that a center whose pulled
#'    position would lie closer than `r` to that of another found center
#'    stays put (both stay). Every found center gains `grow`, and the
#'    relation of every pair of them gains 1 (a new one starts at 1).
#' 6. Then, when `lambda > 0`: while `floor(lambda * t)` exceeds the number of
#'    halvings done, every relation is halved and those below
#'    `alpha * min_weight` are dropped. Every `gap` points a sweep stores the
#'    weights relative to `t` (the reference moves to `t`) and removes every
#'    center whose weight has faded below `2^(-lambda * gap)`, that of a
#'    center which absorbed a single point `gap` points ago, together with
#'    its relations. Between sweeps the reference also moves whenever
#'    `lambda * (t - reference)` reaches 64, so that weights never overflow.
#'
#' A relation reads as its stored weight times
#' `2^(halvings - lambda * t)`. On demand, two *strong* centers (weight at
#' least `min_weight`) are joined when their relation weight divided by the
#' mean of their two weights is at least `alpha`. The *macro-clusters* are
#' the groups of strong centers joined directly or through others; weak
#' centers belong to none.
#'
#' The model after any sequence of [update()] calls depends only on the
#' points and their order, never on how they were cut into calls, and the
#' same points give the same model on every run, bit for bit.
#' `lambda = 0` turns fading off: weights then count points, and no center is
#' ever removed.
#'
#' @section Choosing the radius:
#' `radius` is the size of a micro-cluster in data units. It must be well
#' below the gap between the clusters you want told apart, and large enough
#' that a typical point finds a center (in `d` dimensions points of one
#' cluster lie about `sd * sqrt(2 * d)` apart, `sd` being the cluster's spread
#' per coordinate). A rule of thumb that works for well-separated clusters of
#' any shape: the radius within which 50 well-spread points of a sample of the
#' data cover the whole sample, which [suggest_radius()] computes from, say,
#' the first few thousand points of the stream. The other defaults suit
#' streams whose clusters change over a few thousand points.
#'
#' @section The model object:
#' A model lives in native memory and [update()] changes it in place, so the
#' model needs no reassignment. `m2 <- m` gives a second name for the same
#' model, not a copy: updating `m2` updates `m`. [copy_model()] makes an
#' independent copy. Parameters and counters read as `m$radius`,
#' `m$lambda`, `m$gap`, `m$min_weight`, `m$alpha`, `m$relation_floor`,
#' `m$coordinates`, `m$seen` and `m$skipped`; they cannot be assigned.
#'
#' @section Saving:
#' `saveRDS()` saves a model at any moment, also while it is still choosing
#' its radius and from a condition handler while an [update()] is being
#' stopped: R writes a plain snapshot of the native model, and `readRDS()`
#' rebuilds it, so the reloaded model carries on exactly as the saved one
#' would have. Keeping a model saveable costs nothing per call. A reloaded
#' snapshot is checked in full first; a damaged one gives a model whose
#' every use is an error of class `kelpvane_corrupt_model`. Models saved by
#' kelpvane 0.1.0 are upgraded on first use.
#'
#' @section Costs:
#' A point costs one exact radius search and the work on the centers found;
#' the index is never rebuilt as a whole. A sweep costs one pass over the
#' weights plus what it removes; a halving, one pass over the relations.
#' Native memory grows with the number of micro-clusters and relations, not
#' with the points seen.
#'
#' @param radius Radius of a micro-cluster in data units: a positive, finite
#'   number (see "Choosing the radius"), or `NULL`: the model then buffers
#'   its first points, chooses the radius from them and absorbs them with it.
#'   Until then, readers see a provisional model of the buffered points.
#' @param lambda Fading rate per point: weights halve every `1 / lambda`
#'   points. A number from 0 to 64: 0 turns fading off, and at 64 a weight
#'   has faded to nothing (2^-64) one point later.
#' @param gap Number of points between two sweeps that remove faded centers: a
#'   positive whole number. About one half-life (`1 / lambda`) works well.
#' @param min_weight Weight a micro-cluster needs to be *strong*, that is, to
#'   take part in macro-clusters: a number at least 0. Weights count points
#'   absorbed, faded; with fading they level off near `1 / (1 - 2^-lambda)`
#'   (about `1.44 / lambda`) times the share of the stream a micro-cluster
#'   absorbs.
#' @param alpha Share of their mean weight that the relation of two strong
#'   micro-clusters must reach to join them: a number in \[0, 1\].
#' @return A model of class `"kelpvane"`, with no points yet.
#' @seealso [update.kelpvane()], [predict.kelpvane()], [plot.kelpvane()]
#' @export
#' @examples
#' s <- simulate_stream(n = 2000, k = 3, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[, 1:2])
#' m
kelpvane <- function(radius, lambda = 0.001, gap = 1000, min_weight = 5,
                     alpha = 0.1) {
  if (missing(radius)) {
    cli::cli_abort(
      c("{.arg radius} is missing, with no default.",
        i = "Pick one from a sample of the data with {.fn suggest_radius}."),
      class = "kelpvane_bad_argument"
    )
  }
  if (!is.null(radius)) {
    check_number(radius, "radius", function(x) x > 0 && is.finite(x),
                 "a positive finite number")
  }
  check_number(lambda, "lambda", function(x) x >= 0 && x <= 64,
               "a number from 0 to 64")
  check_number(gap, "gap", function(x) x >= 1 && x == trunc(x) && x < 2^52,
               "a positive whole number")
  check_number(min_weight, "min_weight", function(x) x >= 0 && is.finite(x),
               "a finite number at least 0")
  check_number(alpha, "alpha", function(x) x >= 0 && x <= 1,
               "a number between 0 and 1")
  new_model(radius = if (is.null(radius)) NA_real_ else as.double(radius),
            lambda = as.double(lambda), gap = as.double(gap),
            min_weight = as.double(min_weight), alpha = as.double(alpha),
            relation_floor = as.double(alpha) * as.double(min_weight))
}

check_number <- function(x, name, valid, what) {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && valid(x)
  if (!ok) {
    cli::cli_abort("{.arg {name}} must be {what}, not {describe(x)}.",
                   class = "kelpvane_bad_argument", call = sys.call(-1))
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

dimension <- function(m) .Call(native$ModelField, holder_of(m), "dimension")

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
  list(radius = m$radius, lambda = m$lambda, gap = m$gap,
       min_weight = m$min_weight, alpha = m$alpha)
}

parameter_text <- function(m) {
  p <- parameters(m)
  paste(names(p), "=", vapply(p, format, ""), collapse = ", ")
}

count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)

check_model <- function(model) {
  if (!inherits(model, "kelpvane")) {
    cli::cli_abort("{.arg model} must be a kelpvane model, not {describe(model)}.",
                   class = "kelpvane_bad_argument", call = sys.call(-1))
  }
}
