// The stream model without R: streams fed one point at a time while an
// allocation fails at a random place in the step, on and off. A point whose
// step ran out of memory must leave the model exactly as it was before the
// point, and feeding it again must go on as if nothing had happened: the
// model at the end equals one fed the same stream without failures, bit for
// bit, and both pass the checks a restore makes. Exits non-zero at the first
// difference.
// Usage: stream-model-test [seed]   (built and run by tools/check-center-tree)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "../src/core/stream_model.h"

namespace {

// Allocations left before one fails; negative for none.
long allocations_left = -1;

}  // namespace

void* operator new(std::size_t size) {
  if (allocations_left == 0) {
    allocations_left = -1;
    throw std::bad_alloc();
  }
  if (allocations_left > 0) --allocations_left;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// std::stable_sort (in the grouping) asks for its buffer this way, and does
// without one it is refused.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Every field of the contents as bytes, in the table's order.
struct Bytes {
  std::vector<unsigned char>& out;
  void put(const void* p, std::size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    out.insert(out.end(), c, c + n);
  }
  void operator()(const char*, double x) { put(&x, sizeof x); }
  void operator()(const char*, int x) { put(&x, sizeof x); }
  template <typename T>
  void operator()(const char*, const std::vector<T>& v) {
    const std::size_t n = v.size();
    put(&n, sizeof n);
    if (n > 0) put(v.data(), n * sizeof(T));
  }
  void operator()(const char*, const std::vector<std::string>& v) {
    for (const std::string& s : v) put(s.c_str(), s.size() + 1);
  }
  void operator()(const char* name,
                  kelpvane::PointRows<const std::vector<double>> rows) {
    (*this)(name, rows.cells);
  }
  template <typename Value>
  void operator()(const char* name, kelpvane::Added<Value> added) {
    (*this)(name, added.value);
  }
};

std::vector<unsigned char> bytes_of(const kelpvane::StreamModel& model) {
  const kelpvane::ModelContents c = model.contents();
  std::vector<unsigned char> out;
  kelpvane::for_each_field(c, Bytes{out});
  return out;
}

struct Scenario {
  const char* name;
  std::size_t d;
  double radius, lambda, gap;
};

// Points of a few drifting clusters, row after row.
std::vector<double> stream(std::size_t n, std::size_t d, unsigned seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal(0, 0.05);
  std::uniform_real_distribution<double> uniform(0, 1);
  std::vector<double> hubs(4 * d), x(n * d);
  for (double& h : hubs) h = uniform(random);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t c = random() % 4;
    for (std::size_t j = 0; j < d; ++j) {
      hubs[c * d + j] += 0.002;
      x[i * d + j] = uniform(random) < 0.05 ? uniform(random)
                                             : hubs[c * d + j] + normal(random);
    }
  }
  return x;
}

bool run(const Scenario& s, unsigned seed) {
  // Past a checkpoint (every 1000 points), so that one put off by running
  // out of memory after the last point of a multiple is taken.
  const std::size_t n = 3001;
  const std::vector<double> x = stream(n, s.d, seed);
  std::vector<std::string> names;
  for (std::size_t j = 1; j <= s.d; ++j) names.push_back("x" + std::to_string(j));
  kelpvane::ModelContents empty;
  empty.parameters = {s.radius, s.lambda, s.gap, 0.05};
  empty.warmup_capacity = 1000;
  empty.macro_method = 1;
  kelpvane::StreamModel failing(empty), plain(empty);
  std::mt19937_64 random(seed);
  std::size_t failures = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = &x[i * s.d];
    kelpvane::WarmupNews news;
    plain.absorb(row, 1, 0, 1, false, names, news);
    // Each try lets a few more allocations pass, so that one succeeds.
    for (long attempt = 0;; ++attempt) {
      const std::vector<unsigned char> before = bytes_of(failing);
      allocations_left = attempt + static_cast<long>(random() % 4);
      try {
        failing.absorb(row, 1, 0, 1, false, names, news);
        allocations_left = -1;
        break;
      } catch (const std::bad_alloc&) {
        allocations_left = -1;
        ++failures;
        if (bytes_of(failing) != before) {
          std::fprintf(stderr, "%s: point %zu changed the model when memory "
                       "ran out\n", s.name, i + 1);
          return false;
        }
      }
    }
  }
  if (bytes_of(failing) != bytes_of(plain)) {
    std::fprintf(stderr, "%s: the model differs from one fed without "
                 "failures\n", s.name);
    return false;
  }
  kelpvane::StreamModel restored(failing.contents());
  std::printf("%s: %zu failed allocations, %zu centers\n", s.name, failures,
              failing.center_count());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned seed = argc > 1 ? std::stoul(argv[1]) : 1;
  const Scenario scenarios[] = {
      {"2-D, sweeps and halvings", 2, 0.05, 0.02, 50},
      {"10-D, many relations", 10, 0.15, 0.001, 1000},
      {"50-D, a sweep every 10 points", 50, 0.4, 0.05, 10},
  };
  int failed = 0;
  for (const Scenario& s : scenarios) {
    try {
      if (!run(s, seed)) ++failed;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", s.name, e.what());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
