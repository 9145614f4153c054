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
#'   [evaluate_stream()]) and the parameters.
#'   `augment()`: `data` as a data frame with the column `.cluster`, the
#'   macro-cluster of each row as [predict()][predict.kelpvane()] gives it.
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
             s$parameters)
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
  out <- as.data.frame(data)
  out$.cluster <- predicted_macro(x, data, "data", call, columns = columns)
  out
}
