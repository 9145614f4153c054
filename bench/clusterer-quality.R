# Quality of the final macro-clusters: adjusted Rand index against the true
# labels on the last 20% of each stream, with the radius from
# suggest_radius() on the first 2,000 points and every other parameter at its
# default; batch k-means (given the true k) on the same points for
# comparison. Run: Rscript bench/clusterer-quality.R
library(kelpvane)

n <- 20000
options(width = 120)

two_moons <- function(n, sd = 0.05, seed) {
  set.seed(seed)
  label <- sample.int(2, n, replace = TRUE)
  theta <- stats::runif(n, 0, pi)
  data.frame(
    x1 = ifelse(label == 1, cos(theta), 1 - cos(theta)) + stats::rnorm(n, sd = sd),
    x2 = ifelse(label == 1, sin(theta), 0.5 - sin(theta)) + stats::rnorm(n, sd = sd),
    label = label
  )
}

rings <- function(n, sd = 0.05, seed) {
  set.seed(seed)
  label <- sample.int(2, n, replace = TRUE)
  theta <- stats::runif(n, 0, 2 * pi)
  r <- ifelse(label == 1, 0.5, 1)
  data.frame(x1 = r * cos(theta) + stats::rnorm(n, sd = sd),
             x2 = r * sin(theta) + stats::rnorm(n, sd = sd),
             label = label)
}

streams <- list(
  "Gaussian, d = 2" = simulate_stream(n, k = 4, d = 2, seed = 1),
  "Gaussian, d = 5" = simulate_stream(n, k = 4, d = 5, seed = 2),
  "Gaussian, d = 10" = simulate_stream(n, k = 4, d = 10, seed = 3),
  "Gaussian, d = 10, k = 8" = simulate_stream(n, k = 8, d = 10, seed = 6),
  "Gaussian, d = 2, drift, 5% noise" =
    simulate_stream(n, k = 4, d = 2, drift = 0.001, noise = 0.05, seed = 1),
  "two moons" = two_moons(n, seed = 4),
  "concentric rings" = rings(n, seed = 5)
)

rows <- lapply(names(streams), function(name) {
  s <- streams[[name]]
  x <- s[, setdiff(names(s), "label")]
  last <- seq(floor(0.8 * n) + 1, n)
  truth <- s$label[last]
  k <- length(unique(stats::na.omit(s$label)))

  radius <- suggest_radius(x[1:2000, ])
  m <- kelpvane(radius = radius)
  seconds <- system.time(update(m, x, progress = FALSE))[["elapsed"]]
  set.seed(1)
  # Hartigan-Wong may warn that its quick-transfer stage ran long; the
  # result is still the best of its 10 starts.
  batch <- suppressWarnings(stats::kmeans(x, centers = k, nstart = 10,
                                          iter.max = 100))

  data.frame(
    stream = name, d = ncol(x), k = k, radius = signif(radius, 3),
    micro = length(m$weights), macro = nrow(summary(m)$macro),
    `ARI kelpvane` = round(adjusted_rand_index(predict(m, x[last, ]), truth), 3),
    `ARI k-means` = round(adjusted_rand_index(batch$cluster[last], truth), 3),
    `update() s` = round(seconds, 2),
    check.names = FALSE
  )
})
cat(sprintf("%d points per stream; ARI on the last %d\n", n, n / 5))
print(do.call(rbind, rows), row.names = FALSE)
