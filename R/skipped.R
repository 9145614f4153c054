#' Lines skipped by the last update
#'
#' With `skip_invalid = TRUE`, [update()] skips the malformed lines of a CSV
#' stream (see "Malformed lines" in [update()]) and its rows with a missing
#' value, counts them in the model's summary, and warns once how many there
#' were. `skipped_lines()` lists those of the model's last
#' `update()` (or [evaluate_stream()]) call, the one place they are kept:
#' the first 1,000 of them, while the warning and the summary count them
#' all.
#'
#' @param m A model made by [kelpvane()].
#' @return A data frame with one row per skipped line (at most 1,000):
#'   `line`, its number in
#'   the file (the header being line 1); `field`, the field at fault (`NA`
#'   when the line as a whole is: a wrong number of fields, a NUL byte,
#'   invalid UTF-8, a missing value); and `reason`, what is wrong with it.
#' @export
#' @examples
#' path <- tempfile(fileext = ".csv")
#' writeLines(c("x,y", "1,2", "3,ERR", "4", "5,6"), path)
#' m <- kelpvane(radius = 1)
#' update(m, path, skip_invalid = TRUE)
#' skipped_lines(m)
skipped_lines <- function(m) {
  check_model(m)
  holder_of(m)  # refuses a read-back model whose record is damaged
  log <- get0("reading", envir = m, inherits = FALSE)
  parts <- if (is.null(log)) list() else log$skipped
  lines <- do.call(rbind, c(list(no_skipped_lines()), parts))
  # A chunk's malformed lines are listed before its rows with missing values.
  lines <- lines[order(lines$line), , drop = FALSE]
  rownames(lines) <- NULL
  lines
}

# At most this many skipped lines are listed, so that a stream of bad lines
# cannot fill the memory.
skipped_lines_kept <- 1000

# The model's record of skipped lines, emptied for a new update() call:
# add() appends the table of a chunk's skipped lines (up to
# skipped_lines_kept in all), count() says how many this call skipped. A
# model saved before the record existed only counts.
skip_log <- function(m) {
  log <- get0("reading", envir = m, inherits = FALSE)
  if (!is.null(log)) log$skipped <- list()
  total <- 0
  list(
    add = function(lines) {
      room <- skipped_lines_kept - total
      total <<- total + nrow(lines)
      if (!is.null(log) && room > 0) {
        log$skipped[[length(log$skipped) + 1]] <- utils::head(lines, room)
      }
    },
    count = function() total
  )
}

# Makes the tables of skipped lines in `parts` the model's record.
keep_skipped_lines <- function(m, parts) {
  log <- skip_log(m)
  for (lines in parts) log$add(lines)
}

# Warns how many lines were skipped: `n`, `missing` of them well formed but
# with a missing value.
warn_skipped_lines <- function(n, missing = 0) {
  if (n == 0) return()
  malformed <- n - missing
  what <- if (missing == 0) {
    "Skipped {count(n)} malformed {cli::qty(n)}line{?s} of {.arg x}."
  } else {
    "Skipped {count(n)} {cli::qty(n)}line{?s} of {.arg x}: {count(malformed)} malformed, {count(missing)} with a missing value."
  }
  cli::cli_warn(
    c(what,
      i = "{.fn skipped_lines} lists {cli::qty(n)}{?it/them}."),
    class = "kelpvane_skipped_lines", call = NULL
  )
}
