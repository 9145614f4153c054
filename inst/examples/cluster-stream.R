# Clusters a simulated stream with drift and noise: prints the model's
# summary and the adjusted Rand index of its macro-clusters against the true
# labels, and draws the model to a PNG file.
#
# Usage: Rscript inst/examples/cluster-stream.R [plot.png]
# The plot goes to the path given, or to a new file in the system's temporary
# directory (not R's own, which goes when the script ends); either way the
# script prints where it went.
library(kelpvane)

args <- commandArgs(trailingOnly = TRUE)
plot_file <- if (length(args) > 0) {
  args[1]
} else {
  tempfile("kelpvane-stream-", tmpdir = dirname(tempdir()), fileext = ".png")
}

# Four Gaussian clusters whose centres wander, and 5% uniform noise.
s <- simulate_stream(n = 20000, k = 4, d = 2, drift = 0.001, noise = 0.05,
                     seed = 1)
points <- s[, c("x1", "x2")]

# The model chooses its radius from the first 1,000 points.
m <- kelpvane()
update(m, points)

print(summary(m))

# The clusters have drifted, so judge the model on the latest points.
last <- 16001:20000
predicted <- predict(m, points[last, ])
cat(sprintf("\nRadius chosen from the start of the stream: %.4f\n", m$radius))
cat(sprintf("Adjusted Rand index, last %d points: %.3f\n", length(last),
            adjusted_rand_index(predicted, s$label[last])))

grDevices::png(plot_file, width = 800, height = 800, res = 110)
plot(m, data = points[last, ],
     main = "kelpvane: 20,000 points, 4 drifting clusters, 5% noise")
invisible(grDevices::dev.off())
cat(sprintf("Plot written to %s\n", normalizePath(plot_file)))
