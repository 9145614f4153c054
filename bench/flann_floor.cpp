// FLANN's own cost for what the center entry points do, timed natively over
// the centers and queries that centers.R writes: one radius search per query,
// and one knn search from the origin for every center plus the copy of their
// rows. Prints two medians in microseconds: "radius <us>" and "all <us>".
// Built and run by centers.R; not part of the package.
#include <flann/flann.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::vector<float> read_floats(const char* path) {
  std::vector<float> values;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) std::exit(2);
  float value;
  while (std::fread(&value, sizeof value, 1, file) == 1) values.push_back(value);
  std::fclose(file);
  return values;
}

double median(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  return x[x.size() / 2];
}

template <typename F>
double median_us(int batches, int per_batch, F run) {
  std::vector<double> times;
  for (int b = 0; b < batches; ++b) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_batch; ++i) run(i);
    auto stop = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(stop - start).count() / per_batch);
  }
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::vector<float> centers = read_floats(argv[1]);
  std::vector<float> queries = read_floats(argv[2]);
  const float radius = std::strtof(argv[3], nullptr);
  const int per_batch = std::atoi(argv[4]);
  const std::size_t dim = 2, n = centers.size() / dim, q = queries.size() / dim;

  flann::Index<flann::L2<float>> index(flann::Matrix<float>(centers.data(), n, dim),
                                       flann::KDTreeSingleIndexParams(10, true));
  index.buildIndex();
  const flann::SearchParams params(-1, 0.0f, true);
  std::size_t sink = 0;

  double radius_us = median_us(31, per_batch, [&](int i) {
    std::vector<std::vector<std::size_t>> ids(1);
    std::vector<std::vector<float>> dists(1);
    index.radiusSearch(flann::Matrix<float>(&queries[(i % q) * dim], 1, dim), ids, dists,
                       radius, params);
    sink += ids[0].size();
  });

  std::vector<float> origin(dim, 0.0f);
  std::vector<double> rows(n * dim);
  int all_batch = std::max(1, static_cast<int>(200000 / n));
  double all_us = median_us(15, all_batch, [&](int) {
    std::vector<std::vector<std::size_t>> ids;
    std::vector<std::vector<float>> dists;
    index.knnSearch(flann::Matrix<float>(origin.data(), 1, dim), ids, dists, n, params);
    const std::size_t found = ids[0].size();
    for (std::size_t r = 0; r < found; ++r) {
      const float* row = index.getPoint(ids[0][r]);
      for (std::size_t j = 0; j < dim; ++j) rows[r + j * found] = row[j];
    }
    sink += found;
  });

  std::printf("radius %.4f\nall %.4f\nsink %zu\n", radius_us, all_us, sink);
  return 0;
}
