// Times the center tree against a brute-force scan of the same positions, at
// 1,000 to 300,000 centers in 2, 10 and 50 dimensions. Figures are nanoseconds
// per operation from one run; compare the columns of a run, not runs.
//
// Centers in 2-D are uniform over a square with one per unit of area; in
// 50-D they lie near a random 3-D subspace, as real data of many columns
// mostly does (uniform 50-D points have no radius that finds a few centers
// and prunes anything, for any index). Queries come from the same
// distribution, and the radius is set so that a search finds three centers
// on average.
//
// Columns: insert (filling the tree from empty), move (a small pull of a
// random center), remove (half the centers, in random order), search, and a
// stream's steady state per point: search, pull every center found toward
// the point, insert the point when none is found, and remove as many random
// centers as were inserted every 1,000 points.
//
// A second table checks that moves keep the tree sharp: after a 2-D stream
// has drifted by twenty times its width, it times searches in the tree that
// followed it against a tree built afresh over the same centers.
//
// Build and run from the package root (see bench/README.md):
//   g++ -std=c++17 -O2 -Isrc/core -o /tmp/center_tree_bench
//     bench/center_tree_bench.cpp src/core/center_tree.cpp
//   /tmp/center_tree_bench
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "center_tree.h"

namespace {

using kelpvane::CenterTree;
using kelpvane::squared_distance;

// The tree, made as the floor below is.
struct Tree : CenterTree {
  Tree(const std::vector<double>&, std::size_t dimension) : CenterTree(dimension) {}
};

// The floor any index must beat: a scan of a dense list of present slots.
class BruteForce {
 public:
  BruteForce(const std::vector<double>& positions, std::size_t dimension)
      : positions_(positions), dimension_(dimension) {}
  void insert(std::size_t slot, const double*) {
    if (slot >= place_.size()) place_.resize(slot + 1);
    place_[slot] = slots_.size();
    slots_.push_back(slot);
  }
  void move(std::size_t, const double*) {}
  void remove(std::size_t slot) {
    slots_[place_[slot]] = slots_.back();
    place_[slots_.back()] = place_[slot];
    slots_.pop_back();
  }
  void search(const double* query, double radius2,
              std::vector<std::size_t>& found) const {
    for (const std::size_t slot : slots_) {
      if (squared_distance(&positions_[slot * dimension_], query,
                           dimension_) < radius2) {
        found.push_back(slot);
      }
    }
  }

 private:
  const std::vector<double>& positions_;
  std::size_t dimension_;
  std::vector<std::size_t> slots_, place_;
};

class Points {
 public:
  Points(std::size_t dimension, double n, unsigned seed)
      : dimension_(dimension), random_(seed) {
    if (dimension == 2) {
      side_ = std::sqrt(n);
    } else {
      std::normal_distribution<double> normal;
      basis_.resize(3 * dimension);
      for (double& b : basis_) b = normal(random_) / std::sqrt(dimension);
      side_ = std::cbrt(n);
    }
  }
  void draw(double* point) {
    std::uniform_real_distribution<double> uniform(0, side_);
    if (basis_.empty()) {
      for (std::size_t j = 0; j < dimension_; ++j) point[j] = uniform(random_);
      return;
    }
    std::normal_distribution<double> noise(0, 0.05);
    const double latent[3] = {uniform(random_), uniform(random_),
                              uniform(random_)};
    for (std::size_t j = 0; j < dimension_; ++j) {
      point[j] = noise(random_);
      for (int k = 0; k < 3; ++k) {
        point[j] += latent[k] * basis_[k * dimension_ + j];
      }
    }
  }
  std::vector<double> draw_many(std::size_t n) {
    std::vector<double> points(n * dimension_);
    for (std::size_t i = 0; i < n; ++i) draw(&points[i * dimension_]);
    return points;
  }
  std::mt19937_64& random() { return random_; }

 private:
  std::size_t dimension_;
  std::mt19937_64 random_;
  double side_;
  std::vector<double> basis_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       start)
      .count();
}

// The squared radius at which a query finds `target` centers on average.
double calibrate(const std::vector<double>& centers,
                 const std::vector<double>& queries, std::size_t dimension,
                 double target) {
  const std::size_t n = centers.size() / dimension;
  const std::size_t k = 4 * static_cast<std::size_t>(target);
  std::vector<double> nearest, distances(n);
  for (std::size_t q = 0; q < queries.size() / dimension; ++q) {
    for (std::size_t i = 0; i < n; ++i) {
      distances[i] = squared_distance(&centers[i * dimension],
                                      &queries[q * dimension], dimension);
    }
    std::partial_sort(distances.begin(), distances.begin() + k,
                      distances.end());
    nearest.insert(nearest.end(), distances.begin(), distances.begin() + k);
  }
  // The target * (queries)-th smallest of the pooled nearest distances.
  const std::size_t rank = static_cast<std::size_t>(
      target * static_cast<double>(queries.size() / dimension));
  std::nth_element(nearest.begin(), nearest.begin() + rank, nearest.end());
  return nearest[rank];
}

struct Figures {
  double insert, move, remove, search, found, steady, inserted;
};

template <class Index>
Figures measure(std::size_t dimension, std::size_t n, unsigned seed,
                double radius2, std::size_t searches) {
  Figures figures{};
  Points points(dimension, static_cast<double>(n), seed);
  std::vector<double> positions = points.draw_many(n);
  std::mt19937_64& random = points.random();
  Index index(positions, dimension);
  const std::size_t d = dimension;

  auto start = std::chrono::steady_clock::now();
  for (std::size_t slot = 0; slot < n; ++slot) index.insert(slot, &positions[slot * d]);
  figures.insert = seconds_since(start) * 1e9 / n;

  // Small pulls, each a tenth of a radius, prepared beforehand; every pull
  // is undone by the next move of the same center, so that the centers end
  // where they were and the searches below meet the calibrated density.
  const std::size_t pulls = std::max<std::size_t>(n, 100000);
  std::vector<std::size_t> pulled(pulls);
  std::vector<double> steps(pulls * d);
  std::uniform_int_distribution<std::size_t> any(0, n - 1);
  std::normal_distribution<double> normal;
  const double step = 0.1 * std::sqrt(radius2 / static_cast<double>(d));
  for (std::size_t i = 0; i < pulls; ++i) {
    pulled[i] = any(random);
    for (std::size_t j = 0; j < d; ++j) {
      steps[i * d + j] = step * normal(random);
    }
  }
  start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < pulls; ++i) {
    for (const double sign : {1.0, -1.0}) {
      double* p = &positions[pulled[i] * d];
      for (std::size_t j = 0; j < d; ++j) p[j] += sign * steps[i * d + j];
      index.move(pulled[i], p);
    }
  }
  figures.move = seconds_since(start) * 1e9 / (2 * pulls);

  const std::vector<double> queries = points.draw_many(searches);
  std::vector<std::size_t> found;
  std::size_t total_found = 0;
  start = std::chrono::steady_clock::now();
  for (std::size_t q = 0; q < searches; ++q) {
    found.clear();
    index.search(&queries[q * d], radius2, found);
    total_found += found.size();
  }
  figures.search = seconds_since(start) * 1e9 / searches;
  figures.found = static_cast<double>(total_found) / searches;

  // The stream: a center is removed for each one inserted, every 1,000
  // points, so the model keeps its size.
  const std::vector<double> stream = points.draw_many(searches);
  std::vector<std::size_t> live(n), free_slots;
  std::iota(live.begin(), live.end(), 0);
  std::vector<std::size_t> place = live;
  std::size_t inserted = 0, pending = 0;
  start = std::chrono::steady_clock::now();
  for (std::size_t t = 0; t < searches; ++t) {
    const double* x = &stream[t * d];
    found.clear();
    index.search(x, radius2, found);
    for (const std::size_t slot : found) {
      double* p = &positions[slot * d];
      for (std::size_t j = 0; j < d; ++j) p[j] += 0.1 * (x[j] - p[j]);
      index.move(slot, p);
    }
    if (found.empty()) {
      std::size_t slot;
      if (free_slots.empty()) {
        slot = positions.size() / d;
        positions.resize(positions.size() + d);
      } else {
        slot = free_slots.back();
        free_slots.pop_back();
      }
      std::copy(x, x + d, &positions[slot * d]);
      index.insert(slot, x);
      place.resize(std::max(place.size(), slot + 1));
      place[slot] = live.size();
      live.push_back(slot);
      ++inserted;
      ++pending;
    }
    if (t % 1000 == 999) {
      for (; pending > 0; --pending) {
        const std::size_t i = std::uniform_int_distribution<std::size_t>(
            0, live.size() - 1)(random);
        const std::size_t slot = live[i];
        index.remove(slot);
        live[i] = live.back();
        place[live[i]] = i;
        live.pop_back();
        free_slots.push_back(slot);
      }
    }
  }
  figures.steady = seconds_since(start) * 1e9 / searches;
  figures.inserted = static_cast<double>(inserted) / searches;

  std::shuffle(live.begin(), live.end(), random);
  const std::size_t removals = live.size() / 2;
  start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < removals; ++i) index.remove(live[i]);
  figures.remove = seconds_since(start) * 1e9 / removals;
  return figures;
}

struct Drift {
  double followed, fresh, found;
};

// The stream's square slides by its own width every 100,000 points (ten per
// center at 10,000 centers). Centers
// follow it by pulls, new ones start at its front, and for each one
// inserted, the one farthest behind of eight drawn at random is removed.
Drift drift(std::size_t n, unsigned seed) {
  const std::size_t d = 2;
  const double side = std::sqrt(static_cast<double>(n));
  const double radius2 = 1;  // about three centers at one per unit of area
  Points points(d, static_cast<double>(n), seed);
  std::mt19937_64& random = points.random();
  std::vector<double> positions = points.draw_many(n);
  CenterTree tree(d);
  std::vector<std::size_t> live(n), free_slots, found;
  std::iota(live.begin(), live.end(), 0);
  for (const std::size_t slot : live) tree.insert(slot, &positions[slot * d]);

  const std::size_t points_per_width = 100000, widths = 20;
  double x[2];
  double shift = 0;
  for (std::size_t t = 0; t < widths * points_per_width; ++t) {
    shift = side * static_cast<double>(t) / points_per_width;
    points.draw(x);
    x[0] += shift;
    found.clear();
    tree.search(x, radius2, found);
    for (const std::size_t slot : found) {
      double* p = &positions[slot * d];
      for (std::size_t j = 0; j < d; ++j) p[j] += 0.1 * (x[j] - p[j]);
      tree.move(slot, p);
    }
    if (!found.empty()) continue;
    std::size_t slot;
    if (free_slots.empty()) {
      slot = positions.size() / d;
      positions.resize(positions.size() + d);
    } else {
      slot = free_slots.back();
      free_slots.pop_back();
    }
    std::copy(x, x + d, &positions[slot * d]);
    tree.insert(slot, x);
    live.push_back(slot);
    std::uniform_int_distribution<std::size_t> any(0, live.size() - 1);
    std::size_t behind = any(random);
    for (int k = 0; k < 7; ++k) {
      const std::size_t i = any(random);
      if (positions[live[i] * d] < positions[live[behind] * d]) behind = i;
    }
    tree.remove(live[behind]);
    free_slots.push_back(live[behind]);
    live[behind] = live.back();
    live.pop_back();
  }

  CenterTree fresh(d);
  for (const std::size_t slot : live) fresh.insert(slot, &positions[slot * d]);
  const std::size_t searches = 200000;
  std::vector<double> queries = points.draw_many(searches);
  for (std::size_t q = 0; q < searches; ++q) queries[q * d] += shift;
  Drift figures{};
  std::size_t total_found = 0;
  for (const bool followed : {true, false}) {
    const CenterTree& searched = followed ? tree : fresh;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t q = 0; q < searches; ++q) {
      found.clear();
      searched.search(&queries[q * d], radius2, found);
      total_found += found.size();
    }
    (followed ? figures.followed : figures.fresh) =
        seconds_since(start) * 1e9 / searches;
  }
  figures.found = static_cast<double>(total_found) / (2 * searches);
  return figures;
}

}  // namespace

// Optional arguments restrict the run to one dimension and one size.
int main(int argc, char** argv) {
  const std::size_t only_dimension = argc > 1 ? std::stoul(argv[1]) : 0;
  const std::size_t only_n = argc > 2 ? std::stoul(argv[2]) : 0;
  std::printf(
      "| d | n | insert | move | remove | search | found | steady | "
      "inserts | brute search | brute steady | search ratio | steady ratio "
      "|\n|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const std::size_t dimension : {2, 10, 50}) {
    for (const std::size_t n : {1000, 10000, 100000, 300000}) {
      if ((only_dimension && dimension != only_dimension) ||
          (only_n && n != only_n)) {
        continue;
      }
      const unsigned seed = static_cast<unsigned>(n + dimension);
      // Radius from 200 queries against the same centers the runs draw.
      Points points(dimension, static_cast<double>(n), seed);
      const std::vector<double> centers = points.draw_many(n);
      const double radius2 =
          calibrate(centers, points.draw_many(200), dimension, 3);
      const std::size_t tree_searches = 200000;
      const std::size_t brute_searches = std::max<std::size_t>(
          200, std::min<std::size_t>(200000, 2e9 / (n * dimension)));
      const Figures tree =
          measure<Tree>(dimension, n, seed, radius2, tree_searches);
      const Figures brute =
          measure<BruteForce>(dimension, n, seed, radius2, brute_searches);
      std::printf(
          "| %zu | %zu | %.0f | %.0f | %.0f | %.0f | %.1f | %.0f | %.1f%% | "
          "%.0f | %.0f | %.3f | %.3f |\n",
          dimension, n, tree.insert, tree.move, tree.remove, tree.search,
          tree.found, tree.steady, 100 * tree.inserted, brute.search,
          brute.steady, tree.search / brute.search,
          tree.steady / brute.steady);
      std::fflush(stdout);
    }
  }

  if (only_dimension && only_dimension != 2) return 0;
  std::printf(
      "\nAfter a drift of 20 widths, 2-D\n\n"
      "| n | search, followed | search, fresh | found | ratio |\n"
      "|---|---|---|---|---|\n");
  // Larger models would need more points per width to follow the drift.
  for (const std::size_t n : {1000, 10000}) {
    if (only_n && n != only_n) continue;
    const Drift figures = drift(n, static_cast<unsigned>(n));
    std::printf("| %zu | %.0f | %.0f | %.1f | %.2f |\n", n, figures.followed,
                figures.fresh, figures.found,
                figures.followed / figures.fresh);
    std::fflush(stdout);
  }
}
