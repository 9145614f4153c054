# What kelpvane() accepts for the numbers R keeps beside the native model
# (which checks its own). A model read from a file has its settings checked
# by the same rules at its first use.
setting_rules <- list(
  min_weight = list(valid = function(x) x >= 0 && is.finite(x),
                    what = "a finite number at least 0"),
  alpha = list(valid = function(x) x >= 0 && x <= 1,
               what = "a number between 0 and 1"),
  k = list(valid = function(x) x >= 1 && x == trunc(x) && x < 2^31,
           what = "a positive whole number or NULL")
)

check_setting <- function(x, name) {
  rule <- setting_rules[[name]]
  check_number(x, name, rule$valid, rule$what, call = sys.call(-1))
}

# Why the grouping settings a model saved by 0.2.0 kept in R break the rules
# kelpvane() applies to its arguments, or NULL: read from a file, they may
# have been damaged.
settings_problem <- function(min_weight, alpha, settings) {
  numbers <- list(min_weight = min_weight, alpha = alpha)
  if (is.list(settings) && !is.null(settings[["k"]])) numbers$k <- settings[["k"]]
  for (name in names(numbers)) {
    if (!is_valid_number(numbers[[name]], setting_rules[[name]]$valid)) {
      return(paste("its", name, "is not", setting_rules[[name]]$what))
    }
  }
  if (!is.list(settings)) return("its settings are not a list")
  macro <- settings[["macro"]]
  if (!is_choice(macro, macro_methods)) {
    return(paste("its macro is not one of", paste0('"', macro_methods, '"', collapse = ", ")))
  }
  if (macro == "kmeans" && is.null(settings[["k"]])) {
    return('its macro is "kmeans" without a k')
  }
  # Models saved by kelpvane 0.1.0 count strength in absolute weight.
  if (!is.null(settings[["strength"]]) &&
      !identical(settings[["strength"]], "absolute")) {
    return('its strength is not NULL or "absolute"')
  }
  NULL
}

# Why a model's record of skipped lines (absent from models saved before it
# existed) is not one update() writes, or NULL.
reading_problem <- function(reading) {
  if (is.null(reading)) return(NULL)
  skipped <- if (is.environment(reading)) get0("skipped", envir = reading, inherits = FALSE)
  listing <- function(x) is.data.frame(x) && identical(names(x), names(no_skipped_lines()))
  if (!is.environment(reading) ||
      !(is.null(skipped) || (is.list(skipped) && all(vapply(skipped, listing, TRUE))))) {
    return("its record of skipped lines is damaged")
  }
  NULL
}

# Grouping settings in the form the native model takes them: the method's
# position in macro_methods, k (0 for none), min_weight, alpha, and 1 when
# strength is absolute (models of version 0.1.0) rather than relative to
# the mean weight.
settings_code <- function(min_weight, alpha, settings) {
  c(match(settings$macro %||% "density", macro_methods), settings$k %||% 0,
    min_weight, alpha, identical(settings$strength, "absolute"))
}

# The ways of grouping strong micro-clusters that kelpvane(macro =) offers.
macro_methods <- c("density", "relations", "kmeans", "joined", "hierarchy",
                   "mixture", "mixture_merged", "reach")

no_skipped_lines <- function() {
  data.frame(line = double(), field = integer(), reason = character())
}
