# Draws man/figures/README-history.png, the picture of a model's history in
# the README: the stream of bench/history.R (seed 1), in which one cluster
# splits, two merge, one is born and one dies.
# Run from the package root: Rscript tools/history-figure.R
library(kelpvane)
source("bench/event-stream.R")
m <- kelpvane(radius = 0.03)
update(m, event_stream(60000, seed = 1), progress = FALSE)
grDevices::png("man/figures/README-history.png", width = 1000, height = 450, res = 96)
plot(cluster_history(m))
grDevices::dev.off()
