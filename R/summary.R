#' Summarise a stream clustering model
#'
#' `print()` shows what a model has seen and found in a few lines;
#' `summary()` adds a table of its macro-clusters; `format()` describes it in
#' one line and `str()` lists its parameters and counts.
#'
#' @param object,x A model made by [kelpvane()], or for `print()` also a
#'   summary made by `summary()`.
#' @param ... Must be empty, except for `str()`, which passes it on to
#'   [utils::str()].
#' @return `summary()` returns an object of class `"summary.kelpvane"`: a list
#'   with the counts of points seen and skipped, the dimension and the
#'   coordinate names, the numbers of micro-clusters (strong and weak) and
#'   relations, the parameters, `grouping` (the macro-cluster method, `k`
#'   and what the clock reads: `"points"` or `"stream times"`), and `macro`,
#'   a data frame with one row per
#'   macro-cluster: its number, how many micro-clusters it has, their total
#'   weight, and their weighted mean (in data units, one column per
#'   coordinate). `format()` returns a string; `print()` and `str()` return
#'   their argument invisibly.
#' @export
#' @examples
#' s <- simulate_stream(n = 2000, k = 3, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[, 1:2])
#' m
#' summary(m)
#' format(m)
#' str(m)
summary.kelpvane <- function(object, ...) {
  rlang::check_dots_empty()
  state <- micro_state(object)
  macro <- state$label
  strong <- sum(!is.na(macro))
  structure(list(
    seen = object$seen,
    skipped = object$skipped,
    dimension = dimension(object),
    coordinates = object$coordinates,
    micro_clusters = length(macro),
    strong = strong,
    weak = length(macro) - strong,
    relations = nrow(state$relations),
    parameters = parameters(object),
    grouping = grouping(object),
    macro = macro_table(state, macro)
  ), class = "summary.kelpvane")
}

# One row per macro-cluster: its number, micro-cluster count, total weight
# and the weighted mean of its centers.
# The sums go a coordinate at a time, so that a reading of a large model
# holds no second copy of its centers.
macro_table <- function(state, macro) {
  member <- which(!is.na(macro))
  weight <- state$weight[member]
  group <- macro[member]
  sums <- rowsum(cbind(rep(1, length(weight)), weight), group, reorder = TRUE)
  table <- data.frame(macro = as.integer(rownames(sums)),
                      micro_clusters = as.integer(sums[, 1]),
                      weight = unname(sums[, 2]))
  for (j in seq_len(ncol(state$centers))) {
    weighted <- rowsum(state$centers[member, j] * weight, group, reorder = TRUE)
    table[[colnames(state$centers)[j]]] <- unname(weighted[, 1] / sums[, 2])
  }
  table
}

#' @rdname summary.kelpvane
#' @export
print.kelpvane <- function(x, ...) {
  rlang::check_dots_empty()
  holder <- holder_of(x)
  micro <- micro_count(holder)
  macro <- macro_state(x, holder)$macro
  strong <- length(macro)
  skipped <- if (x$skipped > 0) sprintf(" (%s skipped)", count(x$skipped)) else ""
  cat(sprintf("<kelpvane model> %s points seen%s\n", count(x$seen), skipped))
  cat("  ", dimension_text(x$coordinates), "\n", sep = "")
  cat(sprintf("  micro-clusters: %s (%s strong, %s weak)\n",
              count(micro), count(strong), count(micro - strong)))
  cat(sprintf("  macro-clusters: %s\n", count(macro_count(macro))))
  cat("  parameters: ", parameter_text(parameters(x)), "\n", sep = "")
  cat("  ", grouping_text(grouping(x)), "\n", sep = "")
  if (x$warming_up && x$seen > 0) {
    cat(sprintf("  warming up: it holds every one of the %s points seen, clustered with a provisional radius chosen from them; the radius is fixed once %s are in\n",
                count(x$seen), count(x$warmup)))
  }
  invisible(x)
}

#' @rdname summary.kelpvane
#' @export
print.summary.kelpvane <- function(x, ...) {
  rlang::check_dots_empty()
  cat("kelpvane model of ", dimension_text(x$coordinates), "\n", sep = "")
  cat(sprintf("  points seen: %s, rows skipped: %s\n", count(x$seen),
              count(x$skipped)))
  cat(sprintf("  micro-clusters: %s (%s strong, %s weak), relations: %s\n",
              count(x$micro_clusters), count(x$strong), count(x$weak),
              count(x$relations)))
  cat("  parameters: ", parameter_text(x$parameters), "\n", sep = "")
  if (!is.null(x$grouping)) cat("  ", grouping_text(x$grouping), "\n", sep = "")
  cat(sprintf("  macro-clusters: %s\n", count(nrow(x$macro))))
  if (nrow(x$macro) > 0) print(x$macro, row.names = FALSE, digits = 4)
  invisible(x)
}

#' @rdname summary.kelpvane
#' @export
format.kelpvane <- function(x, ...) {
  rlang::check_dots_empty()
  if (dimension(x) == 0) {
    return(sprintf("<kelpvane model: no points yet, %s>",
                   parameter_text(parameters(x))))
  }
  holder <- holder_of(x)
  macro <- macro_state(x, holder)$macro
  sprintf("<kelpvane model: %d-D (%s), %s, %s, %s>", dimension(x),
          coordinate_text(x$coordinates, 4), counted(x$seen, "point"),
          counted(micro_count(holder), "micro-cluster"),
          counted(macro_count(macro), "macro-cluster"))
}

#' @rdname summary.kelpvane
#' @export
str.kelpvane <- function(object, ...) {
  cat(format(object), "\n", sep = "")
  holder <- holder_of(object)
  macro <- macro_state(object, holder)$macro
  utils::str(c(parameters(object), list(
    coordinates = as.character(object$coordinates),
    seen = object$seen,
    skipped = object$skipped,
    micro_clusters = micro_count(holder),
    macro_clusters = macro_count(macro)
  )), no.list = TRUE, ...)
  invisible(object)
}

parameters <- function(m) {
  c(list(radius = m$radius, lambda = m$lambda, gap = m$gap,
         min_weight = m$min_weight, alpha = m$alpha),
    if (isTRUE(m$scaled)) list(scale = TRUE),
    if (isTRUE(m$adaptive)) list(adaptive = TRUE))
}

# How a model groups its strong micro-clusters and what its clock reads;
# the clock is fixed by the first update() that gives it points.
grouping <- function(m) {
  holder <- holder_of(m)
  settings <- grouping_settings(holder)
  clock <- if (.Call(C_ModelField, holder, "stream_times") == 1L) {
    "stream times"
  } else if (m$seen > 0) {
    "points"
  } else {
    NA_character_
  }
  list(method = settings$macro %||% "density", k = settings$k %||% NA_integer_,
       clock = clock)
}

grouping_text <- function(g) {
  k <- if (is.na(g$k)) "k found from the data" else sprintf("k = %d", g$k)
  clock <- if (is.na(g$clock)) {
    "the clock is fixed by the first update()"
  } else if (g$clock == "points") {
    "the clock counts points"
  } else {
    "the clock reads stream times"
  }
  sprintf("grouping: %s, %s; %s", g$method, k, clock)
}

parameter_text <- function(p) {
  paste(names(p), "=", vapply(p, number_text, ""), collapse = ", ")
}

dimension_text <- function(coordinates) {
  if (length(coordinates) == 0) {
    return("dimension: not yet fixed (the first update() fixes it)")
  }
  sprintf("dimension %d: %s", length(coordinates), coordinate_text(coordinates))
}

# The coordinate names, the first `shown` of them spelled out.
coordinate_text <- function(coordinates, shown = 8) {
  d <- length(coordinates)
  names <- encodeString(coordinates[seq_len(min(d, shown))])
  more <- if (d > shown) sprintf(" and %s more", count(d - shown)) else ""
  paste0(paste(names, collapse = ", "), more)
}

macro_count <- function(macro) length(unique(macro[!is.na(macro)]))

counted <- function(n, what) paste(count(n), if (n == 1) what else paste0(what, "s"))
