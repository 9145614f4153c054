#' Plot a stream clustering model
#'
#' Draws each micro-cluster as a circle of the model's radius around its
#' center, filled more densely the heavier it is and coloured by its
#' macro-cluster (grey for weak micro-clusters), with the relations that join
#' strong micro-clusters as lines between their centers. Models of more than
#' two dimensions are drawn in the two coordinates chosen by `dims`.
#'
#' @param x A model made by [kelpvane()].
#' @param dims The two coordinates to draw, by number or name.
#' @param data Optional points (a matrix or data frame with the model's
#'   coordinates) drawn underneath as small grey dots, for instance a sample
#'   of the stream.
#' @param main,... Title and further arguments passed to [plot.default()],
#'   which sets up the plot.
#' @return The model, invisibly.
#' @export
#' @examples
#' s <- simulate_stream(n = 3000, k = 3, noise = 0.05, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[, 1:2])
#' plot(m, data = s[, 1:2])
plot.kelpvane <- function(x, dims = c(1, 2), data = NULL,
                          main = "kelpvane micro-clusters", ...) {
  if (dimension(x) == 0) {
    cli::cli_abort("The model has seen no points yet: there is nothing to plot.",
                   class = "kelpvane_bad_argument")
  }
  coordinates <- x$coordinates
  dims <- if (is.character(dims)) match(dims, coordinates) else dims
  valid <- length(dims) == 2 && !anyNA(dims) &&
    all(dims >= 1 & dims <= length(coordinates) & dims == trunc(dims))
  if (!valid) {
    cli::cli_abort(
      "{.arg dims} must name two of the model's coordinates: {.val {coordinates}}.",
      class = "kelpvane_bad_argument"
    )
  }
  micro <- micro_clusters(x)
  centers <- as.matrix(micro[, coordinates[dims], drop = FALSE])
  points <- if (is.null(data)) NULL else input_matrix(data, "data")[, dims]
  limits <- rbind(centers - x$radius, centers + x$radius, points)
  graphics::plot(limits, type = "n", asp = 1, main = main,
                 xlab = coordinates[dims[1]], ylab = coordinates[dims[2]], ...)
  if (!is.null(points)) {
    graphics::points(points, pch = 20, cex = 0.3, col = "grey70")
  }
  pairs <- joined_pairs(x)
  graphics::segments(centers[pairs$a, 1], centers[pairs$a, 2],
                     centers[pairs$b, 1], centers[pairs$b, 2],
                     col = "grey30", lwd = 1.5)
  # Macro-cluster numbers persist across updates, and so do their colours.
  clusters <- sort(unique(stats::na.omit(micro$macro)))
  palette <- grDevices::hcl.colors(8, "Dark 3")
  colour_of <- function(number) palette[(number - 1) %% length(palette) + 1]
  colour <- ifelse(is.na(micro$macro), "grey50", colour_of(micro$macro))
  shade <- 0.1 + 0.6 * micro$weight / max(micro$weight)
  graphics::symbols(centers[, 1], centers[, 2], circles = rep(x$radius, nrow(micro)),
                    inches = FALSE, add = TRUE, fg = colour,
                    bg = mapply(grDevices::adjustcolor, colour,
                                alpha.f = shade, USE.NAMES = FALSE))
  if (length(clusters) > 0 && length(clusters) <= 12) {
    graphics::legend("topright", legend = c(clusters, "weak"),
                     fill = c(colour_of(clusters), "grey50"),
                     title = "macro-cluster", bty = "n", cex = 0.8)
  }
  invisible(x)
}
