# A center index holding the rows of `m`, inserted one at a time (ids 0, 1, ...).
centers_from_rows <- function(m) {
  h <- native("CreateCenters", m[1, ])
  for (i in seq_len(nrow(m))[-1]) native("AddPoint", h, m[i, ])
  h
}

# All live centers, as GetAllPoints returns them.
all_centers <- function(h, dim = 2) native("GetAllPoints", h, 1e6, dim)

# What a radius search over the rows of `m` (named by id) must report: the
# rows whose squared distance to `point` is below `radius`, nearest first,
# equal distances in id order.
brute_force_search <- function(m, point, radius) {
  ids <- as.integer(rownames(m))
  d2 <- rowSums(sweep(m, 2, point)^2)
  keep <- which(d2 < radius)
  keep <- keep[order(d2[keep], ids[keep])]
  data.frame(indices = ids[keep], dist = as.integer(trunc(d2[keep])))
}

# Weights named by id, all equal to `value`.
weights_for <- function(ids, value = 1) stats::setNames(rep(value, length(ids)), ids)
