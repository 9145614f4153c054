is_valid_number <- function(x, valid) {
  is.numeric(x) && length(x) == 1 && !is.na(x) && valid(x)
}

is_choice <- function(x, choices) {
  is.character(x) && length(x) == 1 && x %in% choices
}

check_number <- function(x, name, valid, what, call = sys.call(-1)) {
  if (!is_valid_number(x, valid)) {
    cli::cli_abort("{.arg {name}} must be {what}, not {describe(x)}.",
                   class = "kelpvane_bad_argument", call = call)
  }
}

check_choice <- function(x, name, choices, call = sys.call(-1)) {
  if (!is_choice(x, choices)) {
    cli::cli_abort(
      "{.arg {name}} must be one of {.or {.val {choices}}}, not {describe(x)}.",
      class = "kelpvane_bad_argument", call = call
    )
  }
}

is_flag <- function(x) is.logical(x) && length(x) == 1L && !is.na(x)

check_flag <- function(x, name) {
  call <- rlang::caller_env()
  if (!is_flag(x)) {
    cli::cli_abort("{.arg {name}} must be TRUE or FALSE, not {describe(x)}.",
                   class = "kelpvane_bad_argument", call = call)
  }
}

check_model <- function(model) {
  call <- rlang::caller_env()
  if (!inherits(model, "kelpvane")) {
    cli::cli_abort("{.arg model} must be a kelpvane model, not {describe(model)}.",
                   class = "kelpvane_bad_argument", call = call)
  }
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.atomic(x) && length(x) == 1) {
    if (is.character(x)) return(encodeString(x, quote = "\""))
    return(if (is.numeric(x)) number_text(x) else format(x))
  }
  what <- if (is.atomic(x)) paste(typeof(x), "vector") else class(x)[1]
  article <- if (grepl("^[aeiou]", what)) "an" else "a"
  paste(article, what, "of length", count(length(x)))
}

# Counts in full, with thousands separators: 100,000 rather than 1e+05.
count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)

# A number as messages write it: whole ones as counts, others with
# thousands separators where R writes them in full.
number_text <- function(x) {
  if (is.finite(x) && x == trunc(x) && abs(x) < 1e15) count(x) else format(x, big.mark = ",")
}

`%||%` <- function(a, b) if (is.null(a)) b else a
