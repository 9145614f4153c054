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
