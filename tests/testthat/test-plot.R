# Draws to a temporary PNG file and returns what plot() returned, with the
# graphics parameters left behind and the graphics operations in the order
# they drew.
plotted <- function(...) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 600, height = 600)
  grDevices::dev.control("enable")
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  value <- plot(...)
  drawing <- grDevices::recordPlot()[[1]]
  operations <- vapply(drawing, function(e) e[[2]][[1]]$name, "")
  list(value = value, usr = graphics::par("usr"), pin = graphics::par("pin"),
       mfrow = graphics::par("mfrow"), operations = operations,
       tick_labels = lapply(drawing[operations == "C_axis"], function(e) e[[2]][[4]]))
}

stream_model <- function(d, k = 3, n = 3000, radius = 0.1, ...) {
  s <- simulate_stream(n = n, k = k, d = d, noise = 0.05, seed = d, ...)
  m <- kelpvane(radius = radius)
  update(m, s[seq_len(d)])
  list(model = m, data = s[seq_len(d)])
}

test_that("models of any dimension are drawn in every view", {
  one <- stream_model(1, radius = 0.03)
  two <- stream_model(2)
  four <- stream_model(4, radius = 0.15)
  seven <- stream_model(7, radius = 0.25)
  many <- stream_model(2, k = 20, n = 20000, radius = 0.02, sd = 0.01)
  only_weak <- model_after(rbind(c(0, 0), c(5, 5)))
  cases <- list(
    "1-D" = list(one$model, data = one$data),
    "1-D, data with missing values" = list(one$model, data = rbind(one$data, NA)),
    "2-D, data with infinite values" = list(two$model, data = rbind(two$data, Inf)),
    "2-D" = list(two$model, data = two$data),
    "2-D, no weak, zoomed" = list(two$model, weak = FALSE, xlim = c(0.2, 0.6)),
    "2-D, own colours" = list(two$model, col = c("red", "blue")),
    "4-D pairs" = list(four$model, data = four$data),
    "4-D, two coordinates by name" = list(four$model, dims = c("x4", "x2")),
    "4-D, one coordinate" = list(four$model, dims = 3, data = four$data),
    "7-D principal components" = list(seven$model, data = seven$data),
    "7-D pairs of three" = list(seven$model, dims = c(1, 5, 7)),
    "20 macro-clusters" = list(many$model, data = many$data),
    "only weak, left out" = list(only_weak, weak = FALSE)
  )
  for (name in names(cases)) {
    drawn <- do.call(plotted, cases[[name]])
    expect_identical(drawn$value, cases[[name]][[1]], info = name)
    expect_identical(drawn$mfrow, c(1L, 1L), info = name)
  }
})

test_that("xlim and ylim set the axes", {
  two <- stream_model(2)
  drawn <- plotted(two$model, xlim = c(0.2, 0.4), ylim = c(0, 1))
  # R widens each range by 4% on either side.
  expect_equal(drawn$usr, c(0.192, 0.408, -0.04, 1.04))
  one <- stream_model(1, radius = 0.03)
  expect_equal(plotted(one$model, xlim = c(0, 0.5))$usr[1:2], c(-0.02, 0.52))
})

test_that("coordinates of unlike ranges get axes that fit them, and the data lies on top", {
  m <- kelpvane(radius = 0.4)
  update(m, faithful)
  drawn <- plotted(m, data = faithful)
  # eruptions lie in 1.6-5.1 and waiting in 43-96: each axis fits its own,
  # widened by a radius and R's 4%.
  expect_gt(drawn$usr[1], 1)
  expect_lt(drawn$usr[2], 5.8)
  expect_gt(drawn$usr[3], 40)
  expect_lt(drawn$usr[4], 100)
  # The micro-clusters, then the points (drawn by plotXY).
  expect_identical(rev(drawn$operations[drawn$operations %in% c("C_polygon", "C_plotXY")])[1:2],
                   c("C_plotXY", "C_polygon"))
  # Micro-clusters far wider than the data widen the axes by a quarter of
  # its span, not by their radius.
  wide <- kelpvane(radius = 5)
  update(wide, rbind(c(0, 0), c(1, 1), c(0.5, 0.2)))
  usr <- plotted(wide, data = rbind(c(0, 0), c(1, 1)))$usr
  # Equal scales widen the x axis to the plot's shape.
  expect_equal(usr[3:4], c(-0.31, 1.31))
  expect_true(usr[1] > -0.5 && usr[2] < 1.5)
  # Coordinates of like ranges keep equal scales: a unit is as long on both.
  two <- stream_model(2)
  drawn <- plotted(two$model)
  expect_equal(diff(drawn$usr[1:2]) / diff(drawn$usr[3:4]), drawn$pin[1] / drawn$pin[2])
})

test_that("axes write large numbers in full, with thousands separators", {
  big <- as.matrix(simulate_stream(n = 3000, k = 3, seed = 1)[, 1:2]) * 1e5
  m <- kelpvane(radius = 2000)
  update(m, big)
  evaluation <- evaluate_stream(kelpvane(radius = 0.05), simulate_stream(n = 60000, k = 3, seed = 2),
                                labels = "label", window = 5000)
  views <- list(
    "plane" = plotted(m),
    "line" = plotted(m, dims = 1),
    "evaluation" = plotted(evaluation)
  )
  for (name in names(views)) {
    labels <- unlist(views[[name]]$tick_labels)
    expect_true(any(grepl("^[0-9]{2},000$", labels)), info = name)
    expect_false(any(grepl("e[+]", labels)), info = name)
  }
})

test_that("plot() checks its arguments and its data", {
  four <- stream_model(4, radius = 0.15)
  m <- four$model
  cases <- list(
    "dims out of range" = list(list(dims = c(1, 5)), "`dims` must name distinct coordinates"),
    "dims unknown name" = list(list(dims = "x9"), "`dims` must name distinct coordinates"),
    "dims repeated" = list(list(dims = c(2, 2)), "`dims` must name distinct coordinates"),
    "dims fraction" = list(list(dims = 1.5), "`dims` must name distinct coordinates"),
    "limits of a pairs view" = list(list(xlim = c(0, 1)), "not to a pairs view"),
    "col not colours" = list(list(col = list("red")), "`col` must be a vector of colours"),
    "weak not a flag" = list(list(weak = NA), "`weak` must be TRUE or FALSE")
  )
  for (name in names(cases)) {
    error <- expect_error(do.call("plot", c(list(m), cases[[name]][[1]])),
                          cases[[name]][[2]], fixed = TRUE,
                          class = "kelpvane_bad_argument", info = name)
    expect_identical(deparse(conditionCall(error)[[1]]), "plot", info = name)
  }
  expect_error(plot(m, data = four$data[1:3]), "Missing: \"x4\"",
               class = "kelpvane_bad_columns")
})

test_that("data is drawn from at most 5,000 evenly spaced rows, matched by name", {
  plot_points <- getFromNamespace("plot_points", "kelpvane")
  two <- stream_model(2)
  big <- two$data[rep(seq_len(nrow(two$data)), 10), 2:1]
  points <- plot_points(two$model, big, NULL)
  expect_equal(dim(points), c(5000, 2))
  expect_identical(colnames(points), c("x1", "x2"))
  expect_identical(points[1, ], unlist(two$data[1, ]))
})

test_that("the first macro-cluster colours are distinct and stay apart", {
  palette <- getFromNamespace("macro_palette", "kelpvane")
  expect_false(anyDuplicated(palette) > 0)
  luv <- grDevices::convertColor(t(grDevices::col2rgb(palette[1:12])) / 255,
                                 from = "sRGB", to = "Luv")
  expect_gt(min(dist(luv)), 20)
})
