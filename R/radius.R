#' Suggest a radius from a sample of the data
#'
#' A rule of thumb for the `radius` of [kelpvane()]: the radius within which
#' `centers` well-spread points of a sample cover the whole sample. From an
#' evenly spaced sample of at most `sample` rows, the first sample point is
#' chosen, then again and again the sample point farthest from those chosen so
#' far, until there are `centers` of them; the suggestion is the largest
#' distance from a sample point to its nearest chosen one. It adapts to the
#' dimension and spread of the data, and on well-separated clusters of any
#' shape it gives micro-clusters that are small against the clusters and large
#' enough to absorb most points. The first few thousand points of a stream
#' make a good sample.
#'
#' Outliers attract chosen points, so heavy noise makes the suggestion
#' smaller; when clusters that should stay apart merge, try half the
#' suggestion.
#'
#' @param x Points as for [update()]. Rows with missing or infinite values
#'   are left out.
#' @param centers How many points cover the sample: at least 1. More give a
#'   smaller radius.
#' @param sample Largest number of rows used, evenly spaced through `x`.
#' @return A positive number.
#' @export
#' @examples
#' s <- simulate_stream(n = 5000, k = 4, noise = 0.05, seed = 1)
#' radius <- suggest_radius(s[1:2000, 1:2])
#' radius
#' m <- kelpvane(radius = radius)
#' update(m, s[, 1:2])
#' m
suggest_radius <- function(x, centers = 50, sample = 1000) {
  x <- input_matrix(x, "x")
  check_number(centers, "centers", function(v) v >= 1 && v == trunc(v),
               "a positive whole number")
  check_number(sample, "sample", function(v) v >= 2 && v == trunc(v),
               "a whole number at least 2")
  x <- x[is.finite(rowSums(x)), , drop = FALSE]
  rows <- unique(round(seq(1, nrow(x), length.out = min(sample, nrow(x)))))
  x <- x[rows, , drop = FALSE]
  distance_to <- function(i) sqrt(colSums((t(x) - x[i, ])^2))
  nearest <- distance_to(1L)
  for (k in seq_len(min(centers, nrow(x)) - 1)) {
    nearest <- pmin(nearest, distance_to(which.max(nearest)))
  }
  radius <- max(nearest)
  if (!is.finite(radius) || radius <= 0) {
    cli::cli_abort(
      c("{.arg x} has too few distinct points to suggest a radius.",
        i = "It needs more than {.arg centers} = {centers} of them."),
      class = "kelpvane_bad_input"
    )
  }
  radius
}

# How many points a model without a radius buffers before it chooses one.
radius_warmup <- 1000L

# A radius for a stream from its first points, or NA when they cannot decide
# one (fewer than 2 distinct points).
choose_radius <- function(x) {
  distinct <- nrow(unique(x))
  if (distinct < 2) return(NA_real_)
  suggest_radius(x, centers = min(50, distinct - 1))
}
