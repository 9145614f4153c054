# With options(warn = 2) a coercion warning ("imaginary parts discarded") is an
# R error raised inside R's own coercion, in the middle of an entry point.
# It must not jump over the C++ objects that hold the arguments converted
# before it: each would stay protected from the garbage collector for good.

r_heap_mb <- function() {
  gc(full = TRUE)[2, 2]
}

test_that("a coercion warning raised as an error does not leak the arguments converted before it", {
  size <- 1e6
  centers <- native("CreateCenters", rep(0, size))
  lost_relations <- reloaded(native("CreateRelations"))
  op <- options(warn = 2)
  on.exit(options(op))
  # Each case holds an 8 MB vector when the warning comes.
  cases <- list(
    radius = list(function(v) native("RadiusSearch", centers, v, 1 + 1i, c("0" = 1)),
                  "imaginary parts discarded"),
    weights = list(function(v) native("RadiusSearch", centers, v, 1, c("0" = 1 + 1i)),
                   "imaginary parts discarded"),
    node_column = list(function(v) {
      native("DeserializeRelations", lost_relations,
             data.frame(node1 = 0, node2 = c(3e9, v), weight = 1))
    }, "integer range")
  )
  for (name in names(cases)) {
    before <- r_heap_mb()
    for (i in 1:3) {
      expect_error(cases[[name]][[1]](runif(size)), cases[[name]][[2]], label = name)
    }
    expect_lt(r_heap_mb() - before, 4, label = name)
  }
})
