#' Assign points to macro-clusters
#'
#' With `assign = "reach"` (the default) each point goes to the macro-cluster
#' of the nearest *strong* micro-cluster closer than `radius`, the one that
#' [update()] would also pull toward it; a point with no strong micro-cluster
#' that close goes to the macro-cluster of its nearest strong micro-cluster
#' when it lies within that micro-cluster's *reach*: 1.5 radii plus the
#' distance from it to the nearest other strong micro-cluster of its
#' macro-cluster, counted up to 2 radii. So the reach follows the local
#' spacing of the centers: points at the edge of a cluster or just ahead of
#' its drift are labelled, while points far from any cluster (noise) stay
#' `NA`, as do points with a missing or infinite value. With
#' `assign = "radius"` only the micro-clusters closer than `radius` label
#' points. With `assign = "nearest"` every point with finite values goes to
#' the macro-cluster of its nearest strong micro-cluster, however far, so
#' `NA` remains only for such points and for a model without macro-clusters.
#' The model is not changed: no center moves and no weight grows.
#'
#' @param object A model made by [kelpvane()].
#' @param newdata Points as for [update()]: a numeric matrix or a data frame.
#'   Named columns are matched to the model's coordinates by name (in any
#'   order) and other columns are ignored; unnamed ones are taken by
#'   position.
#' @param assign `"reach"` (the default), `"radius"` or `"nearest"`: how far
#'   a point may lie from the micro-cluster that labels it.
#' @param columns `NULL` (the default) or the model's coordinates, as in
#'   [update()].
#' @param ... Must be empty.
#' @return An integer vector with one macro-cluster number (or `NA`) per row
#'   (`integer(0)` for no rows). A model that has seen no points yet has
#'   nothing to predict from, and refuses with an error of class
#'   `"kelpvane_no_points"`.
#' @export
#' @examples
#' s <- simulate_stream(n = 2000, k = 3, noise = 0.1, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[1:1500, 1:2])
#' table(predicted = predict(m, s[1501:2000, 1:2]), true = s$label[1501:2000],
#'       useNA = "ifany")
#' table(predict(m, s[1501:2000, 1:2], assign = "nearest"), useNA = "ifany")
predict.kelpvane <- function(object, newdata, assign = "reach",
                             columns = NULL, ...) {
  rlang::check_dots_empty()
  call <- environment()
  check_choice(assign, "assign", assign_rules, call)
  predicted_macro(object, newdata, "newdata", call, assign, columns)
}

# The ways predict(assign =) labels points.
assign_rules <- c("reach", "radius", "nearest")

# The macro-cluster of each row of `x`, for predict() and augment().
predicted_macro <- function(m, x, name, call, assign = "reach",
                            columns = NULL) {
  if (dimension(m) == 0) {
    cli::cli_abort(
      c("The model has seen no points yet: there is nothing to predict from.",
        i = "Feed it points with {.fn update} first."),
      class = "kelpvane_no_points", call = call
    )
  }
  # A double matrix with the model's coordinates as its columns needs no
  # matching of columns.
  if (missing(x) || !is.null(columns) ||
      !.Call(C_ModelTakesRows, holder_of(m), x)) {
    x <- input_rows(m, x, name, columns, call)
  }
  if (nrow(x) == 0) return(integer())
  state <- micro_state(m)
  macro <- macro_labels(m, state)
  labelled <- !is.na(macro)
  within <- macro[nearest_micro(m, x, labelled)]
  if (assign == "radius") return(within)
  out <- rep(NA_integer_, nrow(x))
  usable <- is.finite(rowSums(x))
  if (!any(labelled) || !any(usable)) return(out)
  # Distances in the model's units, as the radius is.
  centers <- model_units(m, state$centers[labelled, , drop = FALSE])
  nearest <- nearest_center(centers, model_units(m, x[usable, , drop = FALSE]))
  if (assign == "nearest") {
    out[usable] <- macro[labelled][nearest$row]
    return(out)
  }
  reach <- labelling_reach(centers, macro[labelled], state$radius)
  near <- nearest$distance < reach[nearest$row]
  out[usable][near] <- macro[labelled][nearest$row[near]]
  # Within the radius, the micro-cluster update() would pull labels.
  ifelse(is.na(within), out, within)
}

# The row of `centers` nearest to each row of `x`, and its distance.
nearest_center <- function(centers, x) {
  if (nrow(centers) == 1) {
    return(list(row = rep(1L, nrow(x)),
                distance = sqrt(colSums((t(x) - centers[1, ])^2))))
  }
  found <- dbscan::kNN(centers, k = 1, query = x)
  list(row = found$id[, 1], distance = found$dist[, 1])
}

# How far, in radii, a strong micro-cluster labels points from at least,
# and how much of the spacing of the centers it sits among counts on top.
reach_base <- 1.5
reach_spacing <- 2

# How far from each strong micro-cluster (rows of `centers`, in macro-cluster
# `macro`) predict(assign = "reach") labels points: reach_base radii plus the
# distance to the nearest other strong micro-cluster of the same
# macro-cluster (none: 0), counted up to reach_spacing radii. A cluster's
# micro-clusters lie about as far apart as its points do, so its edge and
# the points just ahead of its drift are reached while space between
# clusters is not.
labelling_reach <- function(centers, macro, radius, neighbours = 5L) {
  n <- nrow(centers)
  spacing <- rep(0, n)
  if (n > 1) {
    found <- dbscan::kNN(centers, k = min(neighbours, n - 1L))
    same <- matrix(macro[found$id], n) == macro
    within_group <- ifelse(same, found$dist, Inf)
    spacing <- apply(within_group, 1, min)
    spacing[!is.finite(spacing)] <- 0
  }
  reach_base * radius + pmin(spacing, reach_spacing * radius)
}
