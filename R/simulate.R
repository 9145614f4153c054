#' Simulate a data stream of Gaussian clusters
#'
#' Draws `n` points, each from one of `k` Gaussian clusters chosen at random
#' or, with probability `noise`, uniformly from the unit cube. The cluster
#' centres are spread out over \[0.2, 0.8\]^`d` (each as far from the others
#' as a sample of candidates allows), and each takes a random step of
#' standard deviation `drift` per coordinate whenever it emits a point.
#'
#' @param n Number of points.
#' @param k Number of clusters.
#' @param d Dimension.
#' @param drift Standard deviation of a cluster centre's step per point it
#'   emits; 0 keeps the centres fixed.
#' @param noise Share of points that are noise, in \[0, 1\].
#' @param sd Standard deviation of each cluster per coordinate.
#' @param seed A seed for the random numbers, or `NULL` to use the session's
#'   random number stream. With a seed, the session's stream is left as it
#'   was.
#' @return A data frame with `n` rows: the coordinates `x1` to `xd` and
#'   `label`, the cluster of each point as a factor with levels `1` to `k`
#'   (`NA` for noise). The label is a factor so that it cannot pass for a
#'   coordinate: [update()] and [predict()] refuse the whole data frame,
#'   pointing to the coordinate columns, and [augment()][augment.kelpvane()]
#'   takes the coordinates from it by name.
#' @export
#' @examples
#' s <- simulate_stream(n = 1000, k = 4, noise = 0.05, seed = 1)
#' head(s)
#' table(s$label, useNA = "ifany")
simulate_stream <- function(n, k = 3, d = 2, drift = 0, noise = 0, sd = 0.03,
                            seed = NULL) {
  check_number(n, "n", function(x) x >= 0 && x == trunc(x) && x < 2^31,
               "a whole number at least 0")
  check_number(k, "k", function(x) x >= 1 && x == trunc(x) && x < 2^31,
               "a positive whole number")
  check_number(d, "d", function(x) x >= 1 && x == trunc(x) && x < 2^31,
               "a positive whole number")
  check_number(drift, "drift", function(x) x >= 0 && is.finite(x),
               "a finite number at least 0")
  check_number(noise, "noise", function(x) x >= 0 && x <= 1,
               "a number between 0 and 1")
  check_number(sd, "sd", function(x) x >= 0 && is.finite(x),
               "a finite number at least 0")
  if (!is.null(seed)) {
    check_number(seed, "seed", is.finite, "a number or NULL")
    old <- get0(".Random.seed", globalenv(), inherits = FALSE)
    on.exit(restore_random_state(old))
    set.seed(seed)
  }
  centres <- spread_points(k, d)
  label <- sample.int(k, n, replace = TRUE)
  label[stats::runif(n) < noise] <- NA
  x <- centres[label, , drop = FALSE] + stats::rnorm(n * d, sd = sd)
  if (drift > 0) {
    steps <- matrix(stats::rnorm(n * d, sd = drift), n, d)
    for (j in seq_len(k)) {
      rows <- which(label == j)
      x[rows, ] <- x[rows, ] + apply(steps[rows, , drop = FALSE], 2, cumsum)
    }
  }
  is_noise <- is.na(label)
  x[is_noise, ] <- stats::runif(sum(is_noise) * d)
  out <- as.data.frame(x)
  names(out) <- paste0("x", seq_len(d))
  out$label <- factor(label, levels = seq_len(k))
  out
}

# k points in [0.2, 0.8]^d, picked one by one from random candidates, each the
# candidate farthest from those picked so far.
spread_points <- function(k, d) {
  candidates <- matrix(stats::runif(100 * k * d, 0.2, 0.8), ncol = d)
  picked <- 1L
  nearest <- rowSums(sweep(candidates, 2, candidates[1, ])^2)
  while (length(picked) < k) {
    far <- which.max(nearest)
    picked <- c(picked, far)
    nearest <- pmin(nearest, rowSums(sweep(candidates, 2, candidates[far, ])^2))
  }
  candidates[picked, , drop = FALSE]
}

# Puts back the session's random number state, or its absence.
restore_random_state <- function(old) {
  if (!is.null(old)) {
    assign(".Random.seed", old, envir = globalenv())
  } else if (exists(".Random.seed", globalenv(), inherits = FALSE)) {
    rm(".Random.seed", envir = globalenv())
  }
}

#' Adjusted Rand index of two partitions
#'
#' How well two labellings of the same points agree, corrected for chance: 1
#' for the same partition (whatever the label names), about 0 for unrelated
#' ones. `NA` counts as one more label of its own, so points that a model
#' leaves unassigned (see [predict.kelpvane()]) agree with noise points.
#'
#' @param x,y Two vectors of labels of the same length (numbers, strings or
#'   factors).
#' @return A number, at most 1.
#' @export
#' @examples
#' adjusted_rand_index(c(1, 1, 2, 2), c("a", "a", "b", "b"))  # 1
#' adjusted_rand_index(c(1, 1, 2, 2), c(1, 2, 1, 2))          # below 0
adjusted_rand_index <- function(x, y) {
  if (!is.atomic(x) || !is.atomic(y) || length(x) != length(y)) {
    cli::cli_abort("{.arg x} and {.arg y} must be vectors of the same length.",
                   class = "kelpvane_bad_argument")
  }
  ari_of_cells(label_cells(label_codes(x), label_codes(y)), length(x))
}

# The adjusted Rand index of two labellings of `n` points from the sizes of
# the non-empty cells of their table (see label_cells()). Pair counts are
# whole numbers, so their sums are exact in any order.
ari_of_cells <- function(cells, n) {
  pairs <- function(k) k * (k - 1) / 2
  together <- sum(pairs(cells$size))
  in_x <- sum(pairs(rowsum(cells$size, cells$a, reorder = FALSE)))
  in_y <- sum(pairs(rowsum(cells$size, cells$b, reorder = FALSE)))
  expected <- if (n > 1) in_x * in_y / pairs(n) else 0
  best <- (in_x + in_y) / 2
  if (best == expected) return(1)
  (together - expected) / (best - expected)
}

# The non-empty cells of the table of two labellings, `a` as whole numbers
# and `b` as codes from label_codes(): the value in `a` and in `b` of each
# cell and its `size`.
# Found by hashing the code pairs, so time and memory grow with the number
# of points, not with the size of the table.
label_cells <- function(a, b) {
  labels <- max(b, 0L)
  key <- (a - 1) * labels + b
  keys <- unique(key)
  list(a = (keys - 1) %/% labels + 1, b = (keys - 1) %% labels + 1,
       size = tabulate(match(key, keys), length(keys)))
}

# Labels as integer codes 1, 2, ... in order of first appearance; NA is a
# label of its own.
label_codes <- function(x) {
  if (is.factor(x)) x <- as.integer(x)
  match(x, unique(x))
}
