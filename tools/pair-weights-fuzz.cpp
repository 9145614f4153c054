// Random additions, halvings and removals on the relation weights, checked
// after every step against a plain map that halves every weight at once and
// drops those below the floor: the same pairs, the same count, and weights
// equal bit for bit. Floors range from none through subnormal to above the
// amounts added, and weights from subnormal to near the largest double.
// Usage: pair-weights-fuzz [seed]
#include "../src/core/pair_weights.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Weights = std::map<std::pair<std::size_t, std::size_t>, double>;

std::pair<std::size_t, std::size_t> ordered(std::size_t a, std::size_t b) {
  return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

Weights listed(const kelpvane::PairWeights& weights) {
  Weights out;
  weights.for_each([&](std::size_t a, std::size_t b, double w) {
    out[ordered(a, b)] = w;
  });
  return out;
}

// A slot with pairs must say so, or a sweep would skip the walk that
// removes them.
bool counted(const kelpvane::PairWeights& weights, const Weights& plain) {
  for (const auto& pair : plain) {
    if (!weights.has_pairs(pair.first.first) || !weights.has_pairs(pair.first.second)) {
      return false;
    }
  }
  return true;
}

bool same(const Weights& x, const Weights& y) {
  if (x.size() != y.size()) return false;
  for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
    if (i->first != j->first || std::memcmp(&i->second, &j->second, sizeof(double)) != 0) {
      return false;
    }
  }
  return true;
}

bool run(double floor, unsigned seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> uniform(0, 1);
  kelpvane::PairWeights weights;
  Weights plain;
  const std::size_t slots = 40;
  for (int step = 0; step < 20000; ++step) {
    const double u = uniform(random);
    std::string what;
    if (u < 0.6) {
      // Mostly the 1 a point adds, sometimes a restored weight.
      std::vector<std::size_t> found;
      for (std::size_t k = 1 + random() % 5; k > 0; --k) found.push_back(random() % slots);
      weights.reserve_pairs(found);
      const double v = uniform(random);
      const double amount = v < 0.8 ? 1.0 : v < 0.9 ? std::ldexp(uniform(random), -1060)
                                     : std::ldexp(uniform(random), 1000);
      for (std::size_t k = 0; k + 1 < found.size(); ++k) {
        if (found[k] == found[k + 1]) continue;
        weights.add(found[k], found[k + 1], amount);
        plain[ordered(found[k], found[k + 1])] += amount;
      }
      what = "add";
    } else if (u < 0.95) {
      const double v = uniform(random);
      const double times = v < 0.9 ? 1 : v < 0.99 ? 1 + random() % 60 : 3000;
      for (int t = 0; t < std::min(times, 2200.0); ++t) {
        weights.halve(floor);
        for (auto it = plain.begin(); it != plain.end();) {
          it->second *= 0.5;
          it = it->second < floor ? plain.erase(it) : std::next(it);
        }
      }
      what = "halve";
    } else {
      // A few slots at once, as a sweep removes them.
      std::vector<char> removed(slots, 0);
      for (std::size_t k = 1 + random() % 3; k > 0; --k) removed[random() % slots] = 1;
      weights.remove_slots([&](std::size_t slot) { return removed[slot] != 0; });
      for (auto it = plain.begin(); it != plain.end();) {
        it = removed[it->first.first] || removed[it->first.second] ? plain.erase(it)
                                                                   : std::next(it);
      }
      what = "remove";
    }
    if (weights.size() != plain.size() || !same(listed(weights), plain) ||
        !counted(weights, plain)) {
      std::fprintf(stderr, "floor %g, seed %u: step %d (%s) gives %zu pairs, "
                   "the plain map %zu\n", floor, seed, step, what.c_str(),
                   weights.size(), plain.size());
      return false;
    }
  }
  return true;
}

// One slot paired with more slots than its count holds: it has pairs until
// the last goes, however they go, and none once it is removed.
bool run_crowded() {
  kelpvane::PairWeights weights;
  const std::size_t hub = 0, others = 600;
  for (std::size_t slot = 1; slot <= others; ++slot) weights.add(hub, slot, slot % 2 ? 1 : 4);
  weights.halve(1);  // the odd partners go
  weights.remove_slots([](std::size_t slot) { return slot > 1 && slot % 4 == 0; });
  const bool kept = weights.has_pairs(hub) && weights.size() == 150;
  weights.remove_slots([hub](std::size_t slot) { return slot == hub; });
  bool gone = weights.size() == 0 && !weights.has_pairs(hub);
  for (std::size_t slot = 1; slot <= others; ++slot) gone = gone && !weights.has_pairs(slot);
  if (!kept || !gone) std::fprintf(stderr, "a slot of %zu pairs is miscounted\n", others);
  return kept && gone;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned seed = argc > 1 ? std::stoul(argv[1]) : 1;
  const double floors[] = {0, 0.3, 1.5, 1e-300, std::ldexp(1.0, -1050), DBL_MIN};
  int failed = 0;
  for (double floor : floors) {
    if (!run(floor, seed)) ++failed;
  }
  if (!run_crowded()) ++failed;
  if (failed == 0) std::printf("pair weights: every step matches the plain map\n");
  return failed == 0 ? 0 : 1;
}
