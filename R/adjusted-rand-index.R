#' Adjusted Rand index of two partitions
#'
#' How well two labellings of the same points agree, corrected for chance: 1
#' for the same partition (whatever the label names), about 0 for unrelated
#' ones. `NA` counts as one more label of its own, so points that a model
#' leaves unassigned (see [predict.kelpvane()]) agree with noise points.
#'
#' @param x,y Two vectors of labels of the same length (numbers, strings or
#'   factors).
#' @return A number, at most 1.
#' @export
#' @examples
#' adjusted_rand_index(c(1, 1, 2, 2), c("a", "a", "b", "b"))  # 1
#' adjusted_rand_index(c(1, 1, 2, 2), c(1, 2, 1, 2))          # below 0
adjusted_rand_index <- function(x, y) {
  if (!is.atomic(x) || !is.atomic(y) || length(x) != length(y)) {
    cli::cli_abort("{.arg x} and {.arg y} must be vectors of the same length.",
                   class = "kelpvane_bad_argument")
  }
  ari_of_cells(label_cells(label_codes(x), label_codes(y)), length(x))
}

# The adjusted Rand index of two labellings of `n` points from the sizes of
# the non-empty cells of their table (see label_cells()). Pair counts are
# whole numbers, so their sums are exact in any order.
ari_of_cells <- function(cells, n) {
  pairs <- function(k) k * (k - 1) / 2
  together <- sum(pairs(cells$size))
  in_x <- sum(pairs(rowsum(cells$size, cells$a, reorder = FALSE)))
  in_y <- sum(pairs(rowsum(cells$size, cells$b, reorder = FALSE)))
  expected <- if (n > 1) in_x * in_y / pairs(n) else 0
  best <- (in_x + in_y) / 2
  if (best == expected) return(1)
  (together - expected) / (best - expected)
}

# The non-empty cells of the table of two labellings, `a` as whole numbers
# and `b` as codes from label_codes(): the value in `a` and in `b` of each
# cell and its `size`.
# Found by hashing the code pairs, so time and memory grow with the number
# of points, not with the size of the table.
label_cells <- function(a, b) {
  labels <- max(b, 0L)
  key <- (a - 1) * labels + b
  keys <- unique(key)
  list(a = (keys - 1) %/% labels + 1, b = (keys - 1) %% labels + 1,
       size = tabulate(match(key, keys), length(keys)))
}

# Labels as integer codes 1, 2, ... in order of first appearance; NA is a
# label of its own.
label_codes <- function(x) {
  if (is.factor(x)) x <- as.integer(x)
  match(x, unique(x))
}
