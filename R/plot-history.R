#' Plot the history of a model's macro-clusters
#'
#' Two panels in base graphics: each macro-cluster's weight over stream
#' time, with the events of [cluster_events()] marked at their times (a
#' split, merge, appearance or disappearance, by symbol), and the path of
#' each macro-cluster's centroid in two coordinates, from a small dot at
#' its first checkpoint kept to a large one at its last.
#'
#' @param x What [cluster_history()] gave.
#' @param coordinates The two coordinates the centroids are drawn in, by
#'   name or position: the first two by default.
#' @param ... Passed to [plot()] for both panels.
#' @return `x`, invisibly.
#' @export
#' @examples
#' s <- simulate_stream(n = 6000, k = 3, drift = 0.5, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[, 1:2])
#' plot(cluster_history(m))
plot.kelpvane_history <- function(x, coordinates = NULL, ...) {
  columns <- setdiff(names(x), c("time", "macro", "weight", "micro_clusters", "spread"))
  coordinates <- coordinates %||% utils::head(columns, 2)
  if (is.numeric(coordinates)) coordinates <- columns[coordinates]
  if (length(coordinates) != 2 || !all(coordinates %in% columns)) {
    cli::cli_abort("{.arg coordinates} must name two of the coordinates: {.val {columns}}.",
                   class = "kelpvane_bad_argument")
  }
  events <- attr(x, "events")
  numbers <- sort(unique(x$macro))
  colours <- grDevices::hcl.colors(max(length(numbers), 1), "Dark 3")
  colour <- colours[match(x$macro, numbers)]
  # A deeper bottom margin holds the legend of events below the axis.
  old <- graphics::par(mfrow = c(1, 2), mar = c(6.1, 4.1, 4.1, 2.1))
  on.exit(graphics::par(old))
  graphics::plot(x$time, x$weight, type = "n", xlab = "stream time", ylab = "weight",
                 main = "Macro-clusters over time", ...)
  for (k in seq_along(numbers)) {
    rows <- x$macro == numbers[k]
    graphics::lines(x$time[rows], x$weight[rows], col = colours[k], type = "o", pch = 20, cex = 0.5)
  }
  kinds <- c(appear = 2, disappear = 6, split = 4, merge = 1)
  if (nrow(events) > 0) {
    graphics::abline(v = unique(events$time), col = "grey80", lty = 3)
    graphics::points(events$time, rep(max(x$weight, 1) * 1.02, nrow(events)),
                     pch = kinds[events$event], cex = 1.4, xpd = NA)
  }
  below_axis <- graphics::grconvertY(
    graphics::grconvertY(0, "npc", "inches") - 4.6 * graphics::par("csi"), "inches", "user"
  )
  graphics::legend(mean(graphics::par("usr")[1:2]), below_axis, names(kinds), pch = kinds,
                   bty = "n", cex = 0.8, horiz = TRUE, text.width = NA, xjust = 0.5, yjust = 0.5, xpd = NA)
  # Room for the numbers above the last centroids.
  room <- function(v) range(v) + c(-0.08, 0.08) * max(diff(range(v)), 1e-9)
  graphics::plot(x[[coordinates[1]]], x[[coordinates[2]]], type = "n",
                 xlim = room(x[[coordinates[1]]]), ylim = room(x[[coordinates[2]]]),
                 xlab = coordinates[1], ylab = coordinates[2], main = "Centroid paths", ...)
  for (k in seq_along(numbers)) {
    rows <- which(x$macro == numbers[k])
    graphics::lines(x[[coordinates[1]]][rows], x[[coordinates[2]]][rows], col = colours[k])
    graphics::points(x[[coordinates[1]]][rows], x[[coordinates[2]]][rows], col = colours[k],
                     pch = 20, cex = seq(0.4, 1.6, length.out = length(rows)))
    last <- rows[length(rows)]
    graphics::text(x[[coordinates[1]]][last], x[[coordinates[2]]][last], numbers[k],
                   pos = 3, col = colours[k], cex = 0.8)
  }
  invisible(x)
}
