# How many points a model made without a radius buffers before it chooses
# one with choose_radius().
radius_warmup <- 1000L

# Share of all pairs of points that lie closer than the chosen radius.
radius_pair_share <- 0.02

# The radius for a stream that starts with the rows of `x` (a double matrix):
# the distance below which a share `radius_pair_share` of all pairs of
# distinct rows lie. It is a quantile of the distribution of distances
# between two points of the stream, so samples of 10 rows or of thousands
# estimate the same number, and it follows the dimension by itself. NA when
# `x` has fewer than 2 distinct finite rows.
choose_radius <- function(x) {
  x <- x[is.finite(rowSums(x)), , drop = FALSE]
  if (nrow(x) < 2) return(NA_real_)
  distances <- as.vector(stats::dist(x))
  distances <- distances[distances > 0]
  if (length(distances) == 0) return(NA_real_)
  stats::quantile(distances, radius_pair_share, names = FALSE, type = 1)
}

#' Suggest a radius from a sample of the data
#'
#' The rule [kelpvane()] applies to the first points of a stream when it is
#' given no `radius`: the distance below which 2% of all pairs of distinct
#' points of the sample lie. Being a quantile of the distances between two
#' points of the data, it estimates the same number from 10 rows as from
#' thousands, only less precisely, and it grows with the dimension and the
#' spread of the data by itself.
#'
#' @param x Points as for [update()]: at least two distinct rows. Rows with
#'   missing or infinite values are left out.
#' @param sample Largest number of rows used, evenly spaced through `x`: a
#'   whole number at least 2. The cost grows with its square.
#' @param centers Deprecated and ignored: the rule no longer covers the sample
#'   with a number of centers.
#' @return A positive number.
#' @export
#' @examples
#' s <- simulate_stream(n = 5000, k = 4, noise = 0.05, seed = 1)
#' suggest_radius(s[1:2000, 1:2])
#' suggest_radius(s[1:20, 1:2])
suggest_radius <- function(x, sample = radius_warmup, centers) {
  x <- input_matrix(x, "x")
  check_number(sample, "sample", function(v) v >= 2 && v == trunc(v),
               "a whole number at least 2")
  if (!missing(centers)) {
    cli::cli_warn(
      "{.arg centers} of {.fn suggest_radius} is deprecated and ignored.",
      class = "kelpvane_deprecated"
    )
  }
  x <- x[is.finite(rowSums(x)), , drop = FALSE]
  if (nrow(x) == 0) {
    cli::cli_abort("{.arg x} has no rows without missing or infinite values.",
                   class = "kelpvane_bad_input")
  }
  rows <- unique(round(seq(1, nrow(x), length.out = min(sample, nrow(x)))))
  radius <- choose_radius(x[rows, , drop = FALSE])
  if (is.na(radius)) {
    cli::cli_abort(
      "{.arg x} must have at least 2 distinct rows without missing values.",
      class = "kelpvane_bad_input"
    )
  }
  radius
}

