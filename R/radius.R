# How many points a model made without a radius (or scaled) buffers before it
# chooses its radius (and scale) from them.
radius_warmup <- 1000L

#' Suggest a radius from a sample of the data
#'
#' `rule = "pairs"` is the rule [kelpvane()] applies to the first points of a
#' stream when it is given no `radius` (and an adaptive model to its recent
#' points): the larger of two distances,
#' * the distance below which 2% of all pairs of distinct points of the
#'   sample lie;
#' * the distance within which a fifth of the points each have 2% of the
#'   other points (the 20% quantile, over the points, of each point's own 2%
#'   quantile of its distances to the others).
#'
#' The second matters when clusters differ in density: one dense cluster
#' holds most of the close pairs, so the first fits that cluster alone and
#' breaks the sparser ones into single points. Being quantiles of the
#' distances between two points of the data, both estimate the same number
#' from 10 rows as from thousands, only less precisely, and they grow with
#' the dimension and the spread of the data by themselves. (kelpvane 0.2.0
#' took the first distance alone; saved models keep the radius they chose.)
#'
#' Both are quantiles of distances that span clusters once the clusters are
#' many: with some 40 or more clusters in the sample, 2% of the pairs no
#' longer lie within one cluster, and the radius grows toward the spacing
#' between clusters. `rule = "local"` is meant for such streams: the distance
#' within which half of the points each see 5 other distinct points (the
#' median, over the points, of each point's distance to its 5th nearest
#' distinct point, or to its farthest when fewer differ from it). A point's
#' distance to its near neighbours is the spread of the cluster it belongs
#' to, whatever the number of clusters, as long as each cluster holds several
#' points of the sample; so 64 separated clusters get the radius 4 do. It is
#' about half the default on few clusters, which splits thin shapes (two
#' moons, rings) into more macro-clusters under the default grouping, and
#' being a distance to a number of neighbours it is larger on a smaller
#' sample of the same data: suggest it from a sample about as large as the
#' 1,000 points a model chooses from, and give it as `kelpvane(radius =)`.
#' `bench/quality.md` and `bench/shapes.md` compare the two.
#'
#' @param x Points as for [update()]: at least two distinct rows. Rows with
#'   missing or infinite values are left out.
#' @param sample Largest number of rows used, evenly spaced through `x`: a
#'   whole number at least 2. The cost grows with its square.
#' @param rule `"pairs"`, the rule a model applies, or `"local"`, a local
#'   scale that does not depend on how many clusters share the sample.
#' @param centers Deprecated and ignored: the rule no longer covers the sample
#'   with a number of centers.
#' @return A positive number.
#' @export
#' @examples
#' s <- simulate_stream(n = 5000, k = 4, noise = 0.05, seed = 1)
#' suggest_radius(s[1:2000, 1:2])
#' suggest_radius(s[1:2000, 1:2], rule = "local")
#' suggest_radius(s[1:20, 1:2])
suggest_radius <- function(x, sample = radius_warmup, rule = "pairs", centers) {
  x <- input_matrix(x, "x")
  check_choice(rule, "rule", c("pairs", "local"))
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
  radius <- .Call(C_ChooseRadius, x[rows, , drop = FALSE], rule == "local")
  if (is.na(radius)) {
    cli::cli_abort(
      "{.arg x} must have at least 2 distinct rows without missing values.",
      class = "kelpvane_bad_input"
    )
  }
  radius
}

