# Points as a double matrix, one row per point: a numeric matrix, or a data
# frame whose columns are all plain numeric vectors. Column names are kept
# as given (none for an unnamed matrix).
input_matrix <- function(x, name, call = rlang::caller_env()) {
  force(call)
  if (missing(x)) {
    cli::cli_abort("{.arg {name}} is missing, with no default.",
                   class = "kelpvane_bad_input", call = call)
  }
  if (is.data.frame(x)) {
    x <- frame_matrix(x, name, call)
  } else if (is.matrix(x) && is.numeric(x)) {
    storage.mode(x) <- "double"
  } else {
    refuse_input_type(x, name, call)
  }
  if (ncol(x) == 0) {
    cli::cli_abort("{.arg {name}} has no columns.", class = "kelpvane_bad_input",
                   call = call)
  }
  x
}

frame_matrix <- function(x, name, call) {
  nested <- vapply(x, function(column) !is.null(dim(column)) || is.list(column),
                   TRUE)
  if (any(nested)) {
    cli::cli_abort(
      c("{.arg {name}} must have plain numeric columns.",
        x = "Matrix, data frame or list column{?s}: {.val {names(x)[nested]}}.",
        i = "Give each coordinate a column of its own."),
      class = "kelpvane_bad_input", call = call
    )
  }
  numeric <- vapply(x, is.numeric, TRUE)
  if (!all(numeric)) {
    hint <- if (any(numeric)) {
      # Single brackets keep a data frame even for one column.
      columns <- paste(deparse(names(x)[numeric]), collapse = "")
      selection <- paste0(name, "[", columns, "]")
      c(i = "Select the coordinates, for instance {.code {selection}}.")
    }
    cli::cli_abort(
      c("{.arg {name}} must have numeric columns only.",
        x = "Not numeric: {.val {names(x)[!numeric]}}.", hint),
      class = "kelpvane_bad_input", call = call
    )
  }
  matrix(as.double(unlist(x, use.names = FALSE)), nrow = nrow(x),
         ncol = ncol(x), dimnames = list(NULL, names(x)))
}

refuse_input_type <- function(x, name, call) {
  what <- if (is.matrix(x)) {
    sprintf("a %s matrix", typeof(x))
  } else {
    describe(x)
  }
  hint <- if (is.numeric(x) && is.null(dim(x))) {
    c(i = "For one point use {.code rbind({name})}, for points of one coordinate {.code matrix({name}, ncol = 1)}.")
  }
  cli::cli_abort(
    c("{.arg {name}} must be a numeric matrix or a data frame of numeric columns, not {what}.",
      hint),
    class = "kelpvane_bad_input", call = call
  )
}

# The rows of `x` as a double matrix over the model's coordinates, in the
# model's order: what update(), predict() and plot() take from their input.
# Named columns are matched to the coordinates by name, unnamed ones by
# position. Before the model's first point the input's own columns are
# returned, once their names are known to be usable as coordinates.
input_rows <- function(m, x, name, call = rlang::caller_env()) {
  force(call)
  x <- input_matrix(x, name, call)
  if (dimension(m) == 0) {
    colnames(x) <- coordinate_names(colnames(x), ncol(x), name, call)
    return(x)
  }
  coordinates <- m$coordinates
  given <- colnames(x)
  if (is.null(given) && ncol(x) == length(coordinates)) {
    colnames(x) <- coordinates
    return(x)
  }
  if (identical(given, coordinates)) return(x)
  if (!is.null(given) && length(given) == length(coordinates) &&
      !anyDuplicated(given) && all(coordinates %in% given)) {
    return(x[, coordinates, drop = FALSE])
  }
  refuse_columns(given, ncol(x), coordinates, name, call)
}

refuse_columns <- function(given, count, coordinates, name, call) {
  model <- c(i = "The model's coordinates: {.val {coordinates}}.")
  if (is.null(given)) {
    cli::cli_abort(
      c("{.arg {name}} has {count} column{?s}, but the model has dimension {length(coordinates)}.",
        model),
      class = c("kelpvane_bad_columns", "kelpvane_bad_input"), call = call
    )
  }
  missing <- setdiff(coordinates, given)
  extra <- unique(setdiff(given, coordinates))
  repeated <- unique(given[duplicated(given)])
  cli::cli_abort(
    c("{.arg {name}} must have the model's coordinates as its columns.",
      x = if (length(missing) > 0) "Missing: {.val {missing}}.",
      x = if (length(extra) > 0) "Not coordinates of the model: {.val {extra}}.",
      x = if (length(repeated) > 0) "Repeated: {.val {repeated}}.",
      model),
    class = c("kelpvane_bad_columns", "kelpvane_bad_input"), call = call
  )
}

# Columns that micro_clusters(), summary() and augment() add beside the
# coordinates.
reserved_names <- c("id", "weight", "macro", "micro_clusters", ".cluster")

# The coordinate names a model takes from its first input: the column names,
# or x1, x2, ... for an unnamed matrix.
coordinate_names <- function(given, count, name, call) {
  if (is.null(given)) return(paste0("x", seq_len(count)))
  unnamed <- as.character(which(is.na(given) | given == ""))
  repeated <- unique(given[duplicated(given) & !is.na(given) & given != ""])
  reserved <- intersect(given, reserved_names)
  if (length(unnamed) + length(repeated) + length(reserved) > 0) {
    cli::cli_abort(
      c("{.arg {name}} must have distinct column names, which become the model's coordinates.",
        x = if (length(unnamed) > 0) "Column{?s} {unnamed} {?has/have} no name.",
        x = if (length(repeated) > 0) "Repeated: {.val {repeated}}.",
        x = if (length(reserved) > 0) "Taken by the model's own columns: {.val {reserved}}.",
        i = "Rename them, for instance with {.code colnames({name}) <- ...}."),
      class = c("kelpvane_bad_columns", "kelpvane_bad_input"), call = call
    )
  }
  given
}
