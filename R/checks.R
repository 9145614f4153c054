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

# What kelpvane(scale =) asks for: list(scaled, centre, spread), the last two
# NULL unless the scale is given, as list(centre, spread) or as rows (a
# matrix or data frame) to take them from. A column constant over the rows
# keeps its units, as in the warm-up.
scale_argument <- function(scale, call = rlang::caller_env()) {
  if (is_flag(scale)) return(list(scaled = scale, centre = NULL, spread = NULL))
  refuse <- function(problem) {
    cli::cli_abort(
      c("{.arg scale} must be TRUE, FALSE, {.code list(centre = , spread = )} or rows of numbers to take them from; {problem}.",
        i = "For shards, give every shard the scale of one sample, for instance {.code scale = x[sample(nrow(x), 1000), ]}."),
      class = "kelpvane_bad_argument", call = call
    )
  }
  if (is.matrix(scale) || is.data.frame(scale)) {
    rows <- as.matrix(scale)
    if (!is.numeric(rows)) refuse("its rows are not all numbers")
    rows <- rows[stats::complete.cases(rows), , drop = FALSE]
    if (nrow(rows) < 2 || ncol(rows) < 1) refuse("it has fewer than two complete rows")
    spread <- apply(rows, 2, stats::sd)
    scale <- list(centre = colMeans(rows), spread = ifelse(spread > 0, spread, 1))
  }
  if (!is.list(scale) || !setequal(names(scale), c("centre", "spread"))) {
    refuse(paste("not", describe(scale)))
  }
  centre <- scale$centre
  spread <- scale$spread
  if (!is.numeric(centre) || length(centre) < 1 || !all(is.finite(centre))) {
    refuse("its centre is not finite numbers")
  }
  if (!is.numeric(spread) || length(spread) != length(centre) ||
      !all(is.finite(spread) & spread > 0)) {
    refuse("its spread is not one positive finite number per coordinate of its centre")
  }
  list(scaled = TRUE, centre = unname(as.double(centre)), spread = unname(as.double(spread)))
}
