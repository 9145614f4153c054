// Times the per-point step of the stream model on a drifting stream of
// Gaussian clusters with uniform noise, and prints a checksum of everything
// the model holds afterwards, so that a faster step can be shown to give
// the same model bit for bit. Figures are from one run: compare checksums
// across builds, speeds only within a run.
//
// Build and run from the package root (see bench/README.md):
//   g++ -std=c++17 -O2 -Isrc/core -o /tmp/stream_model_bench
//     bench/stream_model_bench.cpp src/core/center_tree.cpp
//     src/core/macro_step.cpp src/core/history.cpp src/core/radius_rule.cpp
//     src/core/pair_weights.cpp src/core/stream_model.cpp
//   /tmp/stream_model_bench [d] [points] [radius] [lambda] [file]
// where the optional file holds the points instead, as R writes a double
// matrix of that many rows and d columns with writeBin().
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stream_model.h"

namespace {

// k clusters of standard deviation 0.03 per coordinate whose centres take
// a random step of `drift` per point, and a share `noise` of uniform points
// on the unit cube; column-major, as R hands a matrix over.
std::vector<double> drifting_stream(std::size_t n, std::size_t d,
                                    std::size_t k, double drift,
                                    double noise, unsigned seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> uniform(0, 1);
  std::normal_distribution<double> normal(0, 1);
  std::vector<double> hubs(k * d);
  for (double& h : hubs) h = 0.2 + 0.6 * uniform(random);
  std::vector<double> x(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    for (double& h : hubs) h += drift * normal(random);
    const bool is_noise = uniform(random) < noise;
    const std::size_t c = random() % k;
    for (std::size_t j = 0; j < d; ++j) {
      x[i + j * n] = is_noise ? uniform(random)
                              : hubs[c * d + j] + 0.03 * normal(random);
    }
  }
  return x;
}

std::uint64_t mix(std::uint64_t hash, const void* data, std::size_t bytes) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < bytes; ++i) {
    hash = (hash ^ p[i]) * 1099511628211ull;
  }
  return hash;
}

template <typename T>
std::uint64_t mix(std::uint64_t hash, const std::vector<T>& v) {
  return mix(hash, v.data(), v.size() * sizeof(T));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t d = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
  const std::size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200000;
  const double radius = argc > 3 ? std::strtod(argv[3], nullptr) : 0.1;
  const double lambda = argc > 4 ? std::strtod(argv[4], nullptr) : 0.001;
  std::vector<double> x;
  if (argc > 5) {
    x.resize(n * d);
    std::FILE* file = std::fopen(argv[5], "rb");
    if (file == nullptr || std::fread(x.data(), sizeof(double), x.size(),
                                      file) != x.size()) {
      std::fprintf(stderr, "cannot read %zu values from %s\n", x.size(),
                   argv[5]);
      return 1;
    }
    std::fclose(file);
  } else {
    x = drifting_stream(n, d, 10, 0.001, 0.05, 1);
  }

  kelpvane::ModelContents empty;
  empty.parameters = {radius, lambda, 1000, 0.02};
  empty.warmup_capacity = 1000;
  kelpvane::StreamModel model(empty);
  std::vector<std::string> names;
  for (std::size_t j = 1; j <= d; ++j) names.push_back("x" + std::to_string(j));

  kelpvane::WarmupNews news;
  const auto start = std::chrono::steady_clock::now();
  model.absorb(x.data(), n, 0, n, false, names, news);
  const double seconds = std::chrono::duration<double>(
                             std::chrono::steady_clock::now() - start)
                             .count();

  const kelpvane::ModelContents c = model.contents();
  std::uint64_t hash = 14695981039346656037ull;
  for (const auto* v : {&c.ids, &c.positions, &c.weights, &c.relation_a,
                        &c.relation_b, &c.relation_weight}) {
    hash = mix(hash, *v);
  }
  std::printf("d %zu, %zu points, radius %g: %.0f points/s, %zu centers, "
              "%zu relations, checksum %016" PRIx64 "\n",
              d, n, radius, static_cast<double>(n) / seconds,
              c.ids.size(), c.relation_weight.size(), hash);
  return 0;
}
