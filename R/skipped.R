#' Lines skipped by the last update
#'
#' With `skip_invalid = TRUE`, [update()] skips the malformed lines of a CSV
#' stream (see "Malformed lines" in [update()]), counts them in the model's
#' summary with the rows it skipped for missing values, and warns once how
#' many there were. `skipped_lines()` lists those of the model's last
#' `update()` (or [evaluate_stream()]) call, the one place they are kept:
#' the first 1,000 of them, while the warning and the summary count them
#' all.
#'
#' @param m A model made by [kelpvane()].
#' @return A data frame with one row per skipped line (at most 1,000):
#'   `line`, its number in
#'   the file (the header being line 1); `field`, the field at fault (`NA`
#'   when the line as a whole is: a wrong number of fields, a NUL byte,
#'   invalid UTF-8); and `reason`, what is wrong with it.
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
  do.call(rbind, c(list(no_skipped_lines()), parts))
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

warn_skipped_lines <- function(n) {
  if (n == 0) return()
  cli::cli_warn(
    c("Skipped {count(n)} malformed {cli::qty(n)}line{?s} of {.arg x}.",
      i = "{.fn skipped_lines} lists {cli::qty(n)}{?it/them}."),
    class = "kelpvane_skipped_lines", call = NULL
  )
}
