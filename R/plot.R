#' Plot a stream clustering model
#'
#' Draws each micro-cluster as a circle of the model's radius around its
#' center, filled more densely the heavier it is and coloured by its
#' macro-cluster, with lines for the relations between micro-clusters of the
#' same macro-cluster. Weak micro-clusters, which belong to no macro-cluster,
#' are drawn in light grey, or left out with `weak = FALSE`. A model made
#' with `scale = TRUE` is drawn in data units, each micro-cluster as the
#' ellipse (or interval) its radius covers there.
#'
#' What is drawn depends on the coordinates chosen by `dims`:
#' * one coordinate: each micro-cluster as the interval it covers along the
#'   axis, under a curve of the density of the micro-clusters' weight;
#' * two: the plane of those coordinates. When their ranges (of what is
#'   drawn) are within a factor of 3 of each other and neither `xlim` nor
#'   `ylim` is given, the axes have equal scales, so that each micro-cluster
#'   of an unscaled model is a circle; otherwise each axis fits its
#'   coordinate, and each micro-cluster is drawn as the ellipse its circle
#'   becomes;
#' * three or more: a pairs view, one plane for each pair of coordinates
#'   (at equal scales or not, by the same rule) and the density of each
#'   coordinate on the diagonal.
#'
#' Each axis spans the drawn centers and the `data`, widened by the radius,
#' or by a quarter of that span when the radius is wider, so that
#' micro-clusters far larger than the data do not shrink it to a dot.
#'
#' By default a model of one or two dimensions is drawn whole, one of three
#' to five dimensions as a pairs view of all its coordinates, and a larger
#' one in the plane of the first two principal components of its centers
#' (the axes say how much of the centers' variance each one holds).
#'
#' Macro-clusters are told apart by a qualitative palette; with more than 12
#' of them the legend gives way to their numbers, written at their centers.
#'
#' @param x A model made by [kelpvane()].
#' @param dims The coordinates to draw, by number or name; `NULL` for the
#'   default view described above.
#' @param data Optional points (a matrix or data frame with the model's
#'   coordinates, matched as in [predict()][predict.kelpvane()]) drawn as
#'   small dots above the micro-clusters, for instance a sample of the
#'   stream (in a view of one coordinate, as a histogram beneath them). Of
#'   more than 5,000 rows, 5,000 evenly spaced ones are drawn.
#' @param weak Draw the weak micro-clusters (lightly) or leave them out.
#' @param col Colours of the macro-clusters, by number (recycled); `NULL` for
#'   the package's palette.
#' @param xlim,ylim Limits of the axes of a view of one or two coordinates.
#' @param main Title.
#' @param ... Must be empty.
#' @return The model, invisibly.
#' @export
#' @examples
#' s <- simulate_stream(n = 3000, k = 3, noise = 0.05, seed = 1)
#' m <- kelpvane(radius = 0.1)
#' update(m, s[, 1:2])
#' plot(m, data = s[, 1:2])
#' plot(m, dims = "x1")
#' plot(m, weak = FALSE, xlim = c(0.5, 1), ylim = c(0, 0.5))
#'
#' s4 <- simulate_stream(n = 3000, k = 4, d = 4, seed = 2)
#' m4 <- kelpvane(radius = 0.15)
#' update(m4, s4[, 1:4])
#' plot(m4)
plot.kelpvane <- function(x, dims = NULL, data = NULL, weak = TRUE, col = NULL,
                          xlim = NULL, ylim = NULL,
                          main = "kelpvane micro-clusters", ...) {
  rlang::check_dots_empty()
  call <- environment()
  if (dimension(x) == 0) {
    cli::cli_abort("The model has seen no points yet: there is nothing to plot.",
                   class = "kelpvane_no_points", call = call)
  }
  check_flag(weak, "weak")
  if (!is.null(col) && (!is.atomic(col) || length(col) == 0)) {
    cli::cli_abort("{.arg col} must be a vector of colours or NULL, not {describe(col)}.",
                   class = "kelpvane_bad_argument", call = call)
  }
  state <- micro_state(x)
  view <- plot_view(x$coordinates, state$centers, dims, call)
  if (view$kind == "pairs" && !(is.null(xlim) && is.null(ylim))) {
    cli::cli_abort(
      "{.arg xlim} and {.arg ylim} apply to views of one or two coordinates, not to a pairs view.",
      class = "kelpvane_bad_argument", call = call
    )
  }

  macro <- state$label
  shown <- if (weak) rep(TRUE, length(macro)) else !is.na(macro)
  # The frame fits what is drawn, or every micro-cluster when that is none.
  framed <- if (any(shown)) shown else rep(TRUE, length(macro))
  micro <- list(
    centers = view$project(state$centers[shown, , drop = FALSE]),
    extent = view$project(state$centers[framed, , drop = FALSE]),
    weight = state$weight[shown],
    macro = macro[shown],
    radius = view$reach(radii(x, state))
  )
  a <- state$relations$a
  b <- state$relations$b
  related <- !is.na(macro[a]) & !is.na(macro[b]) & macro[a] == macro[b]
  row <- cumsum(shown)
  micro$relations <- list(a = row[a[related]], b = row[b[related]])
  clusters <- sort(unique(micro$macro[!is.na(micro$macro)]))
  micro$fill <- cluster_colours(micro$macro, col)
  points <- plot_points(x, data, call)
  if (!is.null(points)) points <- view$project(points)

  key <- list(clusters = clusters, colours = cluster_colours(clusters, col),
              weak = weak && anyNA(micro$macro))
  if (view$kind == "pairs") {
    draw_pairs(micro, points, view$labels, main, key)
  } else {
    if (view$kind == "line") {
      draw_line(micro, 1, points, view$labels, xlim, ylim, main)
    } else {
      draw_plane(micro, 1:2, points, view$labels, xlim, ylim, main)
    }
    draw_key(key, "topright")
  }
  invisible(x)
}

# The radius of the micro-clusters along each coordinate, in data units: a
# scaled model's radius is in standardized units.
radii <- function(m, state) {
  state$radius * (m$spread %||% rep(1, ncol(state$centers)))
}

# What plot() draws: the kind of view, the function taking points in data
# units to the drawn coordinates, the one taking the radii along the
# coordinates to how far a micro-cluster reaches along each drawn axis, and
# the axis labels.
plot_view <- function(coordinates, centers, dims, call) {
  d <- length(coordinates)
  if (is.null(dims) && d > 5) return(principal_view(centers))
  if (is.null(dims)) dims <- seq_len(d)
  chosen <- if (is.character(dims)) match(dims, coordinates) else dims
  valid <- is.numeric(chosen) && length(chosen) >= 1 && !anyNA(chosen) &&
    all(chosen >= 1 & chosen <= d & chosen == trunc(chosen)) &&
    !anyDuplicated(chosen)
  if (!valid) {
    cli::cli_abort(
      c("{.arg dims} must name distinct coordinates of the model, by number or name.",
        i = "The model's coordinates: {.val {coordinates}}."),
      class = "kelpvane_bad_argument", call = call
    )
  }
  kind <- if (length(chosen) == 1) "line" else if (length(chosen) == 2) "plane" else "pairs"
  list(kind = kind, project = function(p) p[, chosen, drop = FALSE],
       reach = function(r) r[chosen], labels = coordinates[chosen])
}

# The plane of the first two principal components of the centers. Along a
# unit axis u, a micro-cluster with radii r along the coordinates reaches
# sqrt(sum((r * u)^2)): for equal radii, the radius itself, as a projection
# onto orthonormal axes keeps a ball a ball.
principal_view <- function(centers) {
  middle <- colMeans(centers)
  spread <- eigen(crossprod(sweep(centers, 2, middle)), symmetric = TRUE)
  axes <- spread$vectors[, 1:2]
  share <- spread$values[1:2] / sum(spread$values)
  labels <- if (all(is.finite(share))) {
    sprintf("PC%d (%.0f%% of the centers' variance)", 1:2, 100 * share)
  } else {
    c("PC1", "PC2")
  }
  list(kind = "plane",
       project = function(p) sweep(p, 2, middle) %*% axes,
       reach = function(r) sqrt(colSums((r * axes)^2)),
       labels = labels)
}

# The rows of `data` to draw: at most `limit` of them, evenly spaced, taken
# before they are converted so that a large input costs little.
plot_points <- function(m, data, call, limit = 5000) {
  if (is.null(data)) return(NULL)
  rows <- NROW(data)
  if ((is.data.frame(data) || is.matrix(data)) && rows > limit) {
    data <- data[unique(round(seq(1, rows, length.out = limit))), , drop = FALSE]
  }
  points <- input_rows(m, data, "data", call = call)
  points[is.finite(rowSums(points)), , drop = FALSE]
}

# Okabe and Ito's colours without black and grey, then the most saturated of
# the Polychrome 36 set that are neither too light for a white background
# nor close to the first seven.
macro_palette <- c(
  "#E69F00", "#56B4E9", "#009E73", "#F0E442", "#0072B2", "#D55E00", "#CC79A7",
  "#F6222E", "#FE00FA", "#B00068", "#90AD1C", "#DEA0FD", "#AA0DFE", "#F8A19F",
  "#325A9B", "#C4451C", "#B10DA1", "#1CBE4F", "#FA0087", "#FC1CBF", "#782AB6",
  "#822E1C", "#D85FF7", "#66B0FF", "#3B00FB"
)

# One colour per macro-cluster number (grey for NA), the same for a number
# whatever other clusters there are.
cluster_colours <- function(macro, col) {
  palette <- if (is.null(col)) macro_palette else col
  colours <- palette[(macro - 1L) %% length(palette) + 1L]
  colours[is.na(macro)] <- "grey60"
  colours
}

# The plane of columns `axes` of the drawn centers and points.
draw_plane <- function(micro, axes, points, labels, xlim, ylim, main,
                       annotate = TRUE) {
  centers <- micro$centers[, axes, drop = FALSE]
  if (!is.null(points)) points <- points[, axes, drop = FALSE]
  r <- micro$radius[axes]
  extent <- micro$extent[, axes, drop = FALSE]
  reach <- cbind(axis_range(c(extent[, 1], points[, 1]), r[1]),
                 axis_range(c(extent[, 2], points[, 2]), r[2]))
  spans <- reach[2, ] - reach[1, ]
  equal_scales <- is.null(xlim) && is.null(ylim) &&
    max(spans) <= equal_scale_ratio * min(spans)
  graphics::plot(reach, type = "n", asp = if (equal_scales) 1 else NA,
                 xlim = xlim, ylim = ylim, main = main, axes = FALSE,
                 xlab = if (annotate) labels[1] else "",
                 ylab = if (annotate) labels[2] else "")
  draw_axes()
  a <- micro$relations$a
  b <- micro$relations$b
  graphics::segments(centers[a, 1], centers[a, 2], centers[b, 1], centers[b, 2],
                     col = "grey30")
  # Weak ones first, so that the clusters lie on top; drawn in data units,
  # each circle becomes the ellipse it is at unequal scales.
  drawn <- order(!is.na(micro$macro))
  circle <- seq(0, 2 * pi, length.out = 41)
  outline <- function(at, along) {
    as.vector(rbind(outer(along, at, "+"), rep(NA, length(at))))
  }
  graphics::polygon(outline(centers[drawn, 1], r[1] * cos(circle)),
                    outline(centers[drawn, 2], r[2] * sin(circle)),
                    col = fill_colours(micro)[drawn],
                    border = border_colours(micro)[drawn])
  # The points above the micro-clusters, so that none is hidden.
  if (!is.null(points)) {
    graphics::points(points, pch = 20, cex = 0.4, col = point_colour)
  }
  label_clusters(micro, centers)
}

# The range drawn along an axis: the centers and points, widened by the
# micro-clusters' radius along it, but by at most a quarter of their span, so
# that micro-clusters far wider than the data do not shrink it to a dot.
axis_range <- function(at, r) {
  span <- diff(range(at))
  margin <- if (span > 0) min(r, span / 4) else r
  range(at) + c(-margin, margin)
}

# Two coordinates whose ranges differ by more than this factor are drawn at
# unequal scales: at equal ones, the narrower would be squeezed to a line.
equal_scale_ratio <- 3

# Black at 35% opacity: seen over any fill, and dense fills still show.
point_colour <- "#00000059"

# The line of column `axis`: the interval each micro-cluster covers, in a
# band under the density of the micro-clusters' weight, over a histogram of
# the points.
draw_line <- function(micro, axis, points, labels, xlim, ylim, main,
                      annotate = TRUE) {
  centers <- micro$centers[, axis]
  if (!is.null(points)) points <- points[, axis]
  r <- micro$radius[axis]
  extent <- micro$extent[, axis]
  reach <- axis_range(c(extent, points), r)
  grid <- seq(reach[1] - r, reach[2] + r, length.out = 512)
  # A sum of normal curves, one per micro-cluster by its weight, each with
  # 95% of its mass on the micro-cluster's interval.
  share <- micro$weight / sum(micro$weight)
  density <- colSums(share * stats::dnorm(outer(centers, grid, "-"), sd = r / 2))
  # Bins of about a micro-cluster's width, at most 200 of them.
  histogram <- if (length(points) > 1) {
    width <- max(r, diff(reach) / 200)
    breaks <- seq(reach[1] - width, reach[2] + width, by = width)
    graphics::hist(points, breaks = breaks, plot = FALSE)
  }
  top <- max(density, histogram$density)
  if (top == 0) top <- 1
  band <- c(-0.09, -0.02) * top
  # Room for the numbers of the macro-clusters under the band.
  bottom <- if (numbered(micro)) band[1] - 0.08 * top else band[1]
  graphics::plot(reach, c(bottom, top), type = "n", xlim = xlim, ylim = ylim,
                 main = main, axes = FALSE,
                 xlab = if (annotate) labels[1] else "",
                 ylab = if (annotate) "density of weight" else "")
  draw_axes()
  if (!is.null(histogram)) {
    graphics::rect(utils::head(histogram$breaks, -1), 0,
                   histogram$breaks[-1], histogram$density, col = "grey92",
                   border = "grey80")
  }
  graphics::abline(h = 0, col = "grey70")
  graphics::lines(grid, density, col = "grey20", lwd = 1.5)
  drawn <- order(!is.na(micro$macro))
  graphics::rect(centers[drawn] - r, band[1], centers[drawn] + r, band[2],
                 col = fill_colours(micro)[drawn],
                 border = border_colours(micro)[drawn])
  label_clusters(micro, cbind(centers, band[1] - 0.05 * top))
}

# Axes whose numbers are written in full, with thousands separators (20,000
# rather than 2e+04); very small or very large ones as R writes them.
draw_axes <- function(sides = 1:2) {
  for (side in sides) {
    at <- graphics::axTicks(side)
    largest <- max(abs(at))
    plain <- largest < 1e15 && (largest == 0 || largest >= 1e-4)
    labels <- format(at, big.mark = ",", scientific = !plain, trim = TRUE)
    labels[at == 0] <- "0"
    graphics::axis(side, at = at, labels = labels)
  }
  graphics::box()
}

# Fill colours, denser for heavier micro-clusters and faint for weak ones.
fill_colours <- function(micro) {
  weak <- is.na(micro$macro)
  shade <- ifelse(weak, 0.05, 0.15 + 0.55 * micro$weight / max(micro$weight))
  grDevices::rgb(t(grDevices::col2rgb(micro$fill)), alpha = 255 * shade,
                 maxColorValue = 255)
}

border_colours <- function(micro) {
  ifelse(is.na(micro$macro), "grey85", micro$fill)
}

# With more than 12 macro-clusters colours come close or repeat, so each gets
# its number, written at the weighted mean of its drawn centers.
numbered <- function(micro) {
  length(unique(micro$macro[!is.na(micro$macro)])) > 12
}

label_clusters <- function(micro, at) {
  if (!numbered(micro)) return()
  member <- !is.na(micro$macro)
  sums <- rowsum(cbind(micro$weight, at * micro$weight)[member, , drop = FALSE],
                 micro$macro[member])
  graphics::text(sums[, 2] / sums[, 1], sums[, 3] / sums[, 1],
                 labels = rownames(sums), cex = 0.75, font = 2)
}

draw_key <- function(key, where) {
  n <- length(key$clusters)
  if (n == 0 && !key$weak) return()
  shown <- n <= 12
  graphics::legend(
    where, bty = "n", cex = 0.8, title = "macro-cluster",
    legend = c(if (shown) key$clusters else sprintf("%d, numbered", n),
               if (key$weak) "weak"),
    fill = c(if (shown) key$colours else NA, if (key$weak) "grey90"),
    border = c(if (shown) key$colours else NA, if (key$weak) "grey60")
  )
}

# A pairs view: the plane of each pair of coordinates below the diagonal,
# the line of each coordinate on it, and the key in the top right corner.
draw_pairs <- function(micro, points, labels, main, key) {
  k <- length(labels)
  old <- graphics::par(mfrow = c(k, k), mar = c(1.5, 1.5, 0.5, 0.5),
                       oma = c(3, 3, 3, 1), mgp = c(2, 0.4, 0), tcl = -0.2,
                       cex.axis = 0.7)
  on.exit(graphics::par(old))
  for (i in seq_len(k)) {
    for (j in seq_len(k)) {
      if (i == j) {
        draw_line(micro, i, points, labels, NULL, NULL, "", annotate = FALSE)
        graphics::mtext(labels[i], side = 3, line = -1.2, adj = 0.05,
                        font = 2, cex = 0.8)
      } else if (i > j) {
        draw_plane(micro, c(j, i), points, labels, NULL, NULL, "",
                   annotate = FALSE)
      } else {
        graphics::plot.new()
        if (j == k && i == 1) draw_key(key, "center")
      }
      if (i == k) graphics::mtext(labels[j], side = 1, line = 1.8, cex = 0.8)
      if (j == 1) graphics::mtext(labels[i], side = 2, line = 1.8, cex = 0.8)
    }
  }
  graphics::mtext(main, side = 3, outer = TRUE, line = 1, font = 2)
}
