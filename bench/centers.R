# Speed of the center entry points against their floors, measured in one run.
#
#   R_LIBS=<library holding kelpvane> Rscript bench/centers.R
#
# RadiusSearch is compared with the sum of a no-op .Call through a cached
# symbol, FLANN's own radius search over the same centers (timed natively),
# and a two-column frame of the same size built directly. GetAllPoints is
# compared with FLANN's knn search for every center plus the copy of the
# rows. Every figure is a median, in microseconds per call. "found_names"
# repeats the searches with weights naming only the centers each one finds.
suppressPackageStartupMessages(library(kelpvane))

bench_dir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file) == 1) dirname(normalizePath(file)) else "bench"
})
build_dir <- tempfile("kelpvane-bench-")
dir.create(build_dir)

# The no-op and frame floors, as a shared object of their own.
invisible(file.copy(file.path(bench_dir, "floors.c"), build_dir))
r_cmd <- file.path(R.home("bin"), "R")
stopifnot(system2(r_cmd, c("CMD", "SHLIB", "-o", file.path(build_dir, "floors.so"),
                           file.path(build_dir, "floors.c")), stdout = FALSE) == 0)
floors <- dyn.load(file.path(build_dir, "floors.so"))
noop <- getNativeSymbolInfo("bench_noop", floors)
frame <- getNativeSymbolInfo("bench_frame", floors)

# FLANN's own searches, as a native program.
flann_floor <- file.path(build_dir, "flann_floor")
cxx <- strsplit(trimws(system2(r_cmd, c("CMD", "config", "CXX17"), stdout = TRUE)), " ")[[1]]
std <- trimws(system2(r_cmd, c("CMD", "config", "CXX17STD"), stdout = TRUE))
stopifnot(system2(cxx[1], c(cxx[-1], std, "-O2", "-DNDEBUG", "-o", flann_floor,
                            file.path(bench_dir, "flann_floor.cpp"), "-llz4")) == 0)

radius_search <- getNativeSymbolInfo("RadiusSearch", "kelpvane")
get_all_points <- getNativeSymbolInfo("GetAllPoints", "kelpvane")
deserialize <- getNativeSymbolInfo("DeserializeFlann", "kelpvane")
create <- getNativeSymbolInfo("CreateCenters", "kelpvane")

median_us <- function(loop, calls, batches = 31) {
  loop()  # compiles the loop and warms the caches
  seconds <- vapply(seq_len(batches), function(b) {
    start <- Sys.time()
    loop()
    as.numeric(Sys.time() - start, units = "secs")
  }, numeric(1))
  median(seconds) / calls * 1e6
}

write_floats <- function(x, path) writeBin(as.numeric(x), path, size = 4)

run <- function(n, calls = 2000) {
  set.seed(n)
  side <- sqrt(n)
  centers <- matrix(runif(2 * n, 0, side), ncol = 2)
  # One center per unit of area, so a squared radius of 5 / pi finds about 5.
  radius <- 5 / pi
  dead <- unserialize(serialize(.Call(create, c(0, 0)), NULL))
  h <- .Call(deserialize, dead, centers)
  queries <- lapply(seq_len(calls), function(i) runif(2, 0, side))
  weights <- stats::setNames(rep(10, n), seq_len(n) - 1)

  found <- mean(vapply(queries[1:200], function(q) {
    nrow(.Call(radius_search, h, q, radius, weights))
  }, numeric(1)))
  rows <- as.integer(round(found))

  search_us <- median_us(function() {
    for (q in queries) .Call(radius_search, h, q, radius, weights)
  }, calls)
  # The same searches with weights naming only the centers each one finds:
  # what is left when the name scan is short.
  own_weights <- lapply(queries, function(q) {
    weights[as.character(.Call(radius_search, h, q, radius, weights)$indices)]
  })
  own_us <- median_us(function() {
    for (i in seq_along(queries)) .Call(radius_search, h, queries[[i]], radius, own_weights[[i]])
  }, calls)
  noop_us <- median_us(function() {
    for (q in queries) .Call(noop, h, q, radius, weights)
  }, calls)
  frame_us <- median_us(function() {
    for (q in queries) .Call(frame, rows)
  }, calls) - median_us(function() {
    for (q in queries) .Call(noop, h, q, radius, weights)
  }, calls)

  all_calls <- max(1L, as.integer(2e5 / n))
  all_us <- median_us(function() {
    for (i in seq_len(all_calls)) .Call(get_all_points, h, n, 2)
  }, all_calls, batches = 15)

  # FLANN over the same single-precision rows and queries.
  centers_file <- file.path(build_dir, "centers.bin")
  queries_file <- file.path(build_dir, "queries.bin")
  write_floats(t(centers), centers_file)
  write_floats(unlist(queries), queries_file)
  native <- system2(flann_floor, c(centers_file, queries_file, format(radius, digits = 17),
                                   calls), stdout = TRUE)
  native <- stats::setNames(as.numeric(sub("^\\w+ ", "", native)), sub(" .*", "", native))

  floor_us <- noop_us + native[["radius"]] + frame_us
  data.frame(
    centers = n, found = round(found, 1),
    search = search_us, found_names = own_us, noop = noop_us, flann = native[["radius"]], frame = frame_us,
    floors = floor_us, ratio = search_us / floor_us, found_ratio = own_us / floor_us,
    all_points = all_us, knn_copy = native[["all"]], all_ratio = all_us / native[["all"]]
  )
}

results <- do.call(rbind, lapply(c(100, 1000, 10000, 100000), run))
cat("RadiusSearch (search) against its floors, and GetAllPoints (all_points)\n",
    "against FLANN's knn search plus the row copy (knn_copy); microseconds per call\n\n",
    sep = "")
print(format(results, digits = 3), row.names = FALSE, width = 200)
