#' The fading rate of a half-life
#'
#' `lambda` in [kelpvane()] is a rate per unit of the model's clock: per
#' point when the clock counts points, per second when it reads date-times
#' or ISO 8601 stamps (see "Stream times" in [update()]). A weight halves in
#' `1 / lambda` units, so a half-life of six hours on date-times is
#' `lambda = 1 / 21600`, which `fading_rate("6 hours")` gives.
#'
#' @param half_life How long a weight takes to halve: a positive number of
#'   clock units, a [difftime] (`as.difftime(6, units = "hours")`), or text
#'   of a number and a unit of time, such as `"6 hours"`, `"90 min"` or
#'   `"2 weeks"` (seconds, minutes, hours, days or weeks; singular, plural
#'   and the abbreviations `s`, `sec`, `min`, `h`, `d` and `w`).
#' @return The rate `lambda`, `1 / half_life` in clock units (seconds for a
#'   duration).
#' @export
#' @examples
#' fading_rate("6 hours")
#' m <- kelpvane(radius = 0.1, lambda = fading_rate("6 hours"), gap = 6 * 3600)
fading_rate <- function(half_life) {
  1 / duration_seconds(half_life, "half_life", rlang::current_env())
}

# A positive duration as a number of clock units: a number as it is, a
# difftime or text such as "6 hours" in seconds.
duration_seconds <- function(x, name, call) {
  seconds <- if (inherits(x, "difftime") && length(x) == 1) {
    as.double(x, units = "secs")
  } else if (is.character(x) && length(x) == 1 && !is.na(x)) {
    text_seconds(x)
  } else if (is.numeric(x) && length(x) == 1 && !is.object(x)) {
    as.double(x)
  } else {
    NA_real_
  }
  if (!(is.finite(seconds) && seconds > 0)) {
    cli::cli_abort(
      c("{.arg {name}} must be a positive duration, not {describe(x)}.",
        i = "Give a number of clock units, a difftime, or text such as {.val 6 hours}."),
      class = "kelpvane_bad_argument", call = call
    )
  }
  seconds
}

time_units <- c(s = 1, sec = 1, secs = 1, second = 1, seconds = 1,
                min = 60, mins = 60, minute = 60, minutes = 60,
                h = 3600, hour = 3600, hours = 3600,
                d = 86400, day = 86400, days = 86400,
                w = 604800, week = 604800, weeks = 604800)

# "6 hours" and the like in seconds; NA for anything else.
text_seconds <- function(text) {
  text <- tolower(text)
  pattern <- "^\\s*([0-9.]+(e[-+]?[0-9]+)?)\\s*([a-z]+)\\s*$"
  parts <- regmatches(text, regexec(pattern, text))[[1]]
  if (length(parts) == 0 || !parts[4] %in% names(time_units)) return(NA_real_)
  suppressWarnings(as.double(parts[2])) * time_units[[parts[4]]]
}
