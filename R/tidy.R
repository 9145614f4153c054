#' Tidy a stream clustering model
#'
#' Methods for the generics that broom users know: `tidy()` lists the
#' micro-clusters, `glance()` summarises the model in one row, and
#' `augment()` adds each point's macro-cluster to the data.
#'
#' @param x A model made by [kelpvane()].
#' @param data Points as for [predict()][predict.kelpvane()]. A data frame
#'   may have more columns than the model's coordinates (a label, say): the
#'   coordinates are taken from it by name, and every column is returned.
#' @param columns `NULL` (the default) or the model's coordinates, as in
#'   [update()].
#' @param ... Must be empty.
#' @return A data frame. `tidy()`: one row per micro-cluster, as
#'   [micro_clusters()]. `glance()`: one row with the counts of points seen
#'   and skipped, the dimension, the numbers of micro-clusters (all, strong
#'   and weak), relations and macro-clusters, the `validity` of the
#'   macro-clusters (from -1 to 1, higher is better; see "Validity" in
#'   [evaluate_stream()]), the parameters, the macro-cluster method
#'   (`macro`), `k` and what the clock reads (`clock`).
#'   `augment()`: `data` (a tibble stays one, a matrix becomes a data frame)
#'   with the column `.cluster`, the macro-cluster of each row as
#'   [predict()][predict.kelpvane()] gives it, as a factor.
#' @name tidy.kelpvane
#' @examples
#' s <- simulate_stream(n = 2000, k = 3, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[, 1:2])
#' head(tidy(m))
#' glance(m)
#' head(augment(m, s))
NULL

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @importFrom generics augment
#' @export
generics::augment

#' @rdname tidy.kelpvane
#' @export
tidy.kelpvane <- function(x, ...) {
  rlang::check_dots_empty()
  micro_clusters(x)
}

#' @rdname tidy.kelpvane
#' @export
glance.kelpvane <- function(x, ...) {
  rlang::check_dots_empty()
  s <- summary(x)
  data.frame(seen = s$seen, skipped = s$skipped, dimension = s$dimension,
             micro_clusters = s$micro_clusters, strong = s$strong,
             weak = s$weak, relations = s$relations,
             macro_clusters = nrow(s$macro), validity = validity_of(x),
             s$parameters,
             macro = s$grouping$method, k = s$grouping$k, clock = s$grouping$clock)
}

#' @rdname tidy.kelpvane
#' @export
augment.kelpvane <- function(x, data, columns = NULL, ...) {
  rlang::check_dots_empty()
  call <- environment()
  if (missing(data)) {
    cli::cli_abort("{.arg data} is missing, with no default.",
                   class = "kelpvane_bad_input", call = call)
  }
  # A tibble stays one; a matrix becomes a data frame.
  out <- if (is.data.frame(data)) data else as.data.frame(data)
  # A factor, as broom's methods give clusters; NA for rows in none.
  cluster <- predicted_macro(x, data, "data", call, columns = columns)
  out$.cluster <- factor(cluster, levels = sort(unique(cluster[!is.na(cluster)])))
  out
}

#' @rdname cluster_history
#' @param x What [cluster_history()] or [cluster_events()] gave.
#' @param ... Unused.
#' @export
tidy.kelpvane_history <- function(x, ...) {
  as.data.frame(unclass(x)[names(x)])
}

#' @rdname cluster_events
#' @param x What [cluster_events()] gave.
#' @param ... Unused.
#' @export
tidy.kelpvane_events <- function(x, ...) {
  as.data.frame(unclass(x)[names(x)])
}
