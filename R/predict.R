#' Assign points to macro-clusters
#'
#' With `assign = "reach"` (the default) each point goes to the macro-cluster
#' of the nearest *strong* micro-cluster closer than `radius`, the one that
#' [update()] would also pull toward it; a point with no strong micro-cluster
#' that close goes to the macro-cluster of its nearest strong micro-cluster
#' when it lies within that micro-cluster's *reach*: 2 radii plus the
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
#' The nearest strong micro-cluster of each point is found by the model's
#' own exact index, and ties go to the micro-cluster with the lower id. The
#' macro-clusters are those of the model's last checkpoint (see
#' "Checkpoints" in [macro_clusters()]): `predict()` never regroups, and it
#' keeps the reach of each strong micro-cluster it measured until the next
#' [update()], so calling `predict()` on one row at a time costs about the
#' same per row whatever the size of the model, also between updates of
#' one row each (test-then-train).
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
  # A double matrix with the model's coordinates as its columns goes
  # straight to the native model unless it needs the careful way below: a
  # model that cannot be used or is choosing its radius, other columns.
  holder <- if (is.environment(object)) get0("model", envir = object, inherits = FALSE)
  if (!is.null(holder) && !missing(newdata) && is.null(columns) &&
      ...length() == 0L && is.character(assign) && length(assign) == 1L &&
      inherits(object, "kelpvane") && !is.na(rule <- match(assign, assign_rules))) {
    labels <- .Call(C_ModelPredictRows, holder, newdata, rule)
    if (!is.null(labels)) return(labels)
  }
  rlang::check_dots_empty()
  call <- environment()
  check_choice(assign, "assign", assign_rules, call)
  predicted_macro(object, newdata, "newdata", call, assign, columns)
}

# The ways predict(assign =) labels points, in the order the native model
# numbers them.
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
  storage.mode(x) <- "double"
  .Call(C_ModelPredict, holder_of(m), x, match(assign, assign_rules))
}
