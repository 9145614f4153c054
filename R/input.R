# Points as a double matrix, one row per point: a numeric matrix, or a data
# frame whose columns are all numbers. Column names are kept as given (none
# for an unnamed matrix). `before` counts the rows of a stream ahead of `x`,
# for the row an error names.
input_matrix <- function(x, name, call = rlang::caller_env(), before = 0) {
  force(call)
  if (missing(x)) {
    cli::cli_abort("{.arg {name}} is missing, with no default.",
                   class = "kelpvane_bad_input", call = call)
  }
  if (is.data.frame(x)) {
    x <- frame_matrix(x, name, call, before)
  } else if (is.matrix(x) && inherits(x, "integer64")) {
    x <- matrix(integer64_numbers(x, NULL, name, call, before), nrow(x),
                dimnames = dimnames(x))
  } else if (is.matrix(x) && is.numeric(x) && !is.object(x)) {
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

frame_matrix <- function(x, name, call, before) {
  kinds <- vapply(x, column_kind, "")
  refused <- kinds != "number" & kinds != "integer64"
  if (any(refused)) refuse_column_kinds(x, kinds, refused, name, call)
  for (j in which(kinds == "integer64")) {
    x[[j]] <- integer64_numbers(x[[j]], names(x)[j], name, call, before)
  }
  matrix(as.double(unlist(x, use.names = FALSE)), nrow = nrow(x),
         ncol = ncol(x), dimnames = list(NULL, names(x)))
}

# What a column holds: "number" for plain integer or double storage,
# "integer64" for bit64's 64-bit integers (doubles by storage, which would be
# read as their raw bits), and otherwise the class or type that is refused.
column_kind <- function(values) {
  if (!is.null(dim(values))) return("matrix")
  if (inherits(values, "integer64")) return("integer64")
  if (is.numeric(values) && typeof(values) %in% c("double", "integer")) {
    return("number")
  }
  if (is.object(values)) class(values)[1] else typeof(values)
}

refuse_column_kinds <- function(x, kinds, refused, name, call) {
  bad <- sprintf("%s (%s)", encodeString(names(x)[refused], quote = "\""),
                 kinds[refused])
  hint <- if (!all(refused)) {
    coordinates <- paste(deparse(names(x)[!refused]), collapse = "")
    selection <- paste0(name, "[", coordinates, "]")
    c(i = "Take only the coordinates, for instance with {.code columns = {coordinates}} in {.fn update} or {.code {selection}}.")
  }
  cli::cli_abort(
    c("{.arg {name}} must have numeric coordinates.",
      x = "Not numbers: {bad}.", hint),
    class = "kelpvane_bad_input", call = call
  )
}

# bit64's integers as doubles, refusing any that a double cannot hold
# exactly (past 2^53 most cannot).
integer64_numbers <- function(values, column, name, call, before) {
  if (!requireNamespace("bit64", quietly = TRUE)) {
    cli::cli_abort("Reading 64-bit integers needs the {.pkg bit64} package.",
                   call = call)
  }
  numbers <- suppressWarnings(as.double(values))
  back <- suppressWarnings(bit64::as.integer64(numbers))
  lost <- which(!is.na(values) & (is.na(back) | back != values))
  if (length(lost) > 0) {
    at <- lost[1]
    value <- as.character(values[at])
    if (is.matrix(values)) {
      column <- colnames(values)[(at - 1) %/% nrow(values) + 1] %||%
        as.character((at - 1) %/% nrow(values) + 1)
      at <- (at - 1) %% nrow(values) + 1
    }
    cli::cli_abort(
      c("Row {count(before + at)} of {.arg {name}} has a 64-bit integer in column {.field {column}} that no double holds exactly: {value}.",
        i = "Integers past 2^53 lose precision as coordinates: shift or scale them first, or leave the column out with {.arg columns}."),
      class = c("kelpvane_lost_precision", "kelpvane_bad_input"), call = call
    )
  }
  unclass(numbers)
}

refuse_input_type <- function(x, name, call) {
  what <- if (is.matrix(x)) {
    sprintf("a %s matrix", if (is.object(x)) class(x)[1] else typeof(x))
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
# The coordinates are taken from `x` by name (unnamed columns by position)
# before anything else is checked, so other columns may hold anything.
# Before the model's first point they are `columns`, or else every column of
# `x`, once their names are known to be usable as coordinates.
input_rows <- function(m, x, name, columns = NULL, call = rlang::caller_env(),
                       before = 0) {
  force(call)
  if (missing(x)) {
    cli::cli_abort("{.arg {name}} is missing, with no default.",
                   class = "kelpvane_bad_input", call = call)
  }
  if (!is.data.frame(x) && !is.matrix(x)) refuse_input_type(x, name, call)
  wanted <- wanted_columns(m, columns, call)
  at <- select_columns(colnames(x), ncol(x), wanted, name, call,
                       fixed = !is.null(m$coordinates))
  if (!identical(at, seq_len(ncol(x)))) x <- x[, at, drop = FALSE]
  x <- input_matrix(x, name, call, before)
  if (is.null(m$coordinates)) check_given_scale(m, ncol(x), name, call)
  colnames(x) <- if (is.null(m$coordinates)) {
    coordinate_names(wanted %||% colnames(x), ncol(x), name, call)
  } else {
    wanted
  }
  x
}

# A scale given to kelpvane() fixes the dimension of the model's points.
check_given_scale <- function(m, count, name, call) {
  centre <- m$centre
  if (is.null(centre) || length(centre) == count) return()
  cli::cli_abort(
    "{.arg {name}} has {count} column{?s}, but the scale given to the model has {length(centre)} coordinate{?s}.",
    class = c("kelpvane_bad_columns", "kelpvane_bad_input"), call = call
  )
}

# The names of the coordinates to read: the model's once it has them, else
# `columns` (NULL for every column of the input). `columns` is checked as an
# argument: distinct names, and the model's coordinates once it has them.
wanted_columns <- function(m, columns, call) {
  coordinates <- m$coordinates
  if (is.null(columns)) return(coordinates)
  valid <- is.character(columns) && length(columns) > 0 &&
    !anyNA(columns) && all(nzchar(columns)) && !anyDuplicated(columns)
  if (!valid) {
    cli::cli_abort(
      "{.arg columns} must be NULL or distinct column names, not {describe(columns)}.",
      class = "kelpvane_bad_argument", call = call
    )
  }
  if (!is.null(coordinates) &&
      (length(columns) != length(coordinates) || !all(columns %in% coordinates))) {
    cli::cli_abort(
      c("{.arg columns} must name the model's coordinates.",
        x = "Given: {.val {columns}}.",
        i = "The model's coordinates: {.val {coordinates}}."),
      class = c("kelpvane_bad_columns", "kelpvane_bad_argument"), call = call
    )
  }
  coordinates %||% columns
}

# Where the wanted columns are among the `count` columns named `given` (NULL
# for unnamed columns, which are taken in order); every column when none are
# wanted. Sources read by name (a CSV header, a query's columns) use the
# same rule as points in memory.
select_columns <- function(given, count, wanted, name, call, fixed = TRUE) {
  if (is.null(wanted)) return(seq_len(count))
  if (is.null(given)) {
    if (count == length(wanted)) return(seq_len(count))
    refuse_columns(given, count, wanted, name, call, fixed)
  }
  at <- match(wanted, given)
  if (anyNA(at) || any(wanted %in% given[duplicated(given)])) {
    refuse_columns(given, count, wanted, name, call, fixed)
  }
  at
}

# `fixed`: whether the wanted columns are the model's coordinates already,
# rather than those `columns` names before its first point.
refuse_columns <- function(given, count, wanted, name, call, fixed = TRUE) {
  model <- c(i = "The coordinates: {.val {wanted}}.")
  if (is.null(given)) {
    cli::cli_abort(
      c(if (fixed) {
        "{.arg {name}} has {count} column{?s}, but the model has dimension {length(wanted)}."
      } else {
        "{.arg {name}} has {count} unnamed column{?s}, but {.arg columns} names {length(wanted)}: unnamed columns are taken in order."
      }, model),
      class = c("kelpvane_bad_columns", "kelpvane_bad_input"), call = call
    )
  }
  missing <- setdiff(wanted, given)
  repeated <- intersect(wanted, given[duplicated(given)])
  cli::cli_abort(
    c("{.arg {name}} must have a column for each coordinate.",
      x = if (length(missing) > 0) "Missing: {.val {missing}}.",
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
