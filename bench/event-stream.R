# The stream of known events that bench/history.R measures and
# tools/readme-figures.R draws.

# A 2-D stream of `n` points: A splits at n/4 (its halves part over n/12),
# B and C merge at n/2 (they meet over n/12 before), D is born at 2n/3, E
# dies at 5n/6.
event_stream <- function(n, seed, sd = 0.02) {
  set.seed(seed)
  u <- seq_len(n) / n
  part <- pmin(1, pmax(0, (u - 1 / 4) * 12))
  meet <- pmin(1, pmax(0, (u - 5 / 12) * 12))
  centres <- list(A1 = cbind(0.2, 0.2 + 0.15 * part), A2 = cbind(0.2, 0.2 - 0.15 * part),
                  B = cbind(0.6 + 0.15 * meet, 0.2), C = cbind(0.9 - 0.15 * meet, 0.2),
                  D = cbind(0.3, 0.8), E = cbind(0.8, 0.8))
  alive <- cbind(A1 = TRUE, A2 = TRUE, B = TRUE, C = TRUE, D = u >= 2 / 3, E = u < 5 / 6)
  pick <- apply(alive, 1, function(a) sample(colnames(alive)[a], 1))
  x <- matrix(0, n, 2, dimnames = list(NULL, c("x1", "x2")))
  for (w in colnames(alive)) {
    rows <- which(pick == w)
    at <- centres[[w]][if (nrow(centres[[w]]) == 1) rep(1, length(rows)) else rows, , drop = FALSE]
    x[rows, ] <- at + matrix(stats::rnorm(2 * length(rows), sd = sd), ncol = 2)
  }
  x
}
