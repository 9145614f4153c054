# Keeps a few cluster centers in kelpvane's native index.
library(kelpvane)

centers <- .Call("CreateCenters", c(0, 0), PACKAGE = "kelpvane")
for (point in list(c(1, 1), c(5, 5), c(9, 1))) {
  .Call("AddPoint", centers, point, PACKAGE = "kelpvane")
}
cat("kelpvane holds 4 centers, ids 0 to 3\n")
