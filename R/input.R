# Points as a double matrix, one row per point: a numeric matrix, or a data
# frame whose columns are all numeric.
input_matrix <- function(x, name, call = sys.call(-1)) {
  force(call)
  if (is.data.frame(x)) {
    numeric <- vapply(x, is.numeric, TRUE)
    if (!all(numeric)) {
      others <- names(x)[!numeric]
      cli::cli_abort(
        c("{.arg {name}} must have numeric columns only.",
          x = "Not numeric: {.val {others}}."),
        class = "kelpvane_bad_input", call = call
      )
    }
    columns <- names(x)
    x <- matrix(as.double(unlist(x, use.names = FALSE)), nrow = nrow(x),
                ncol = length(columns), dimnames = list(NULL, columns))
  } else if (is.matrix(x) && is.numeric(x)) {
    storage.mode(x) <- "double"
  } else {
    cli::cli_abort(
      "{.arg {name}} must be a numeric matrix or a data frame of numeric columns, not {describe(x)}.",
      class = "kelpvane_bad_input", call = call
    )
  }
  if (ncol(x) == 0) {
    cli::cli_abort("{.arg {name}} has no columns.", class = "kelpvane_bad_input",
                   call = call)
  }
  x
}

check_dimension <- function(m, x, name, call = sys.call(-1)) {
  force(call)
  if (ncol(x) != dimension(m)) {
    cli::cli_abort(
      "{.arg {name}} has {ncol(x)} column{?s}, but the model has dimension {dimension(m)}.",
      class = "kelpvane_bad_input", call = call
    )
  }
}

# The rows of `x` as a double matrix over the model's coordinates, in the
# model's order: what update(), predict() and plot() take from their input.
# Before the model's first point any coordinates are accepted.
input_rows <- function(m, x, name, call = sys.call(-1)) {
  force(call)
  x <- input_matrix(x, name, call)
  if (dimension(m) > 0) check_dimension(m, x, name, call)
  x
}
