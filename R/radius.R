# How many points a model made without a radius (or scaled) buffers before it
# chooses its radius (and scale) from them.
radius_warmup <- 1000L

#' Suggest a radius from a sample of the data
#'
#' The rule [kelpvane()] applies to the first points of a stream when it is
#' given no `radius` (and an adaptive model to its recent points): the
#' distance within which half of the points each see 5 other distinct points
#' (the median, over the points, of each point's distance to its 5th nearest
#' distinct point, or to its farthest when fewer differ from it).
#'
#' Each point's distance to its near neighbours is a local scale: the spread
#' of the cluster it belongs to, whatever the number of clusters, as long as
#' each cluster holds several points of the sample. So 64 separated clusters
#' get the radius 4 do. (kelpvane 0.2.x took a quantile of the distances
#' between all pairs, which spans clusters once they are many; saved models
#' keep the radius they chose.) The rule grows with the dimension and the
#' spread of the data by itself, and being a distance to a number of
#' neighbours, it is larger on a smaller sample of the same data (by about
#' the d-th root of the ratio of the sizes in d dimensions): suggest a radius
#' for a stream from a sample about as large as the 1,000 points a model
#' chooses from. Where one dense cluster lies beside sparse ones, the radius
#' fits the cluster that holds the median point: a sparse cluster then
#' breaks into more micro-clusters, which the macro-clusters join again when
#' they are close enough.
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
  radius <- .Call(C_ChooseRadius, x[rows, , drop = FALSE])
  if (is.na(radius)) {
    cli::cli_abort(
      "{.arg x} must have at least 2 distinct rows without missing values.",
      class = "kelpvane_bad_input"
    )
  }
  radius
}

