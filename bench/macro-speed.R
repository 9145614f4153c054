# What grouping a large model into macro-clusters costs: macro_groups(), which
# every reader (predict(), micro_clusters(), summary(), ...) runs, for each
# macro method on states of 10,000 and 50,000 micro-clusters in 2 and 8
# dimensions. The states are built directly, as micro_state() returns them:
# centers spaced about a radius apart around 5 Gaussian clusters, weights
# from their density, and a relation for each pair of centers closer than
# two radii.
# Run from the package root: Rscript bench/macro-speed.R
library(kelpvane)

state_of <- function(micro, d, radius = 0.05) {
  set.seed(1)
  middles <- matrix(stats::runif(5 * d), 5)
  # Spread so that `micro` centers a radius apart fill the clusters.
  spread <- radius * (micro / 5)^(1 / d) / 3
  centers <- middles[sample.int(5, micro, replace = TRUE), ] +
    matrix(stats::rnorm(micro * d, sd = spread), micro)
  closest <- dbscan::kNN(centers, k = 1)$dist[, 1]
  weight <- 1 / (closest / radius + 0.1)^d
  near <- dbscan::frNN(centers, eps = 2 * radius)$id
  a <- rep(seq_len(micro), lengths(near))
  b <- unlist(near)
  keep <- a < b
  list(id = seq_len(micro), centers = centers, weight = weight,
       relations = data.frame(a = a[keep], b = b[keep],
                              weight = pmin(weight[a], weight[b])[keep] / 2))
}

model_with <- function(radius, ...) {
  m <- kelpvane(radius = radius, ...)
  m
}

methods <- list(
  "density" = list(), "relations" = list(macro = "relations"),
  "density, k = 5" = list(k = 5), "kmeans, k = 5" = list(k = 5, macro = "kmeans")
)
rows <- list()
for (d in c(2, 8)) {
  for (micro in c(10000, 50000)) {
    state <- state_of(micro, d)
    line <- data.frame(d = d, micro = micro, relations = nrow(state$relations))
    for (name in names(methods)) {
      m <- do.call(model_with, c(list(radius = 0.05), methods[[name]]))
      seconds <- system.time(groups <- kelpvane:::macro_groups(m, state))
      line[[name]] <- seconds[["elapsed"]]
      line[[paste("groups", name)]] <- length(unique(stats::na.omit(groups)))
    }
    rows[[length(rows) + 1]] <- line
  }
}
cat("seconds per macro_groups() call, and the number of groups found\n")
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
