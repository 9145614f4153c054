# Draws the README's two pictures:
# - man/figures/README-plot.png: the model of the README example after its
#   first 16,000 points, over the 4,000 that come next;
# - man/figures/README-history.png: a model's history on the stream of
#   bench/history.R (seed 1), in which one cluster splits, two merge, one is
#   born and one dies.
# Run from the package root: Rscript tools/readme-figures.R
library(kelpvane)

s <- simulate_stream(n = 20000, k = 4, d = 2, drift = 0.001, noise = 0.05, seed = 1)
points <- s[c("x1", "x2")]
m <- kelpvane()
update(m, points[1:16000, ], progress = FALSE)
grDevices::png("man/figures/README-plot.png", width = 800, height = 800, res = 110)
plot(m, data = points[16001:20000, ])
grDevices::dev.off()

source("tests/testthat/helper-streams.R")  # event_stream()
m <- kelpvane(radius = 0.03)
update(m, event_stream(60000, seed = 1), progress = FALSE)
grDevices::png("man/figures/README-history.png", width = 1000, height = 450, res = 96)
plot(cluster_history(m))
grDevices::dev.off()
