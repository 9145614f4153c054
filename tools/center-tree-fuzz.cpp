// Random inserts (one at a time and many at once), moves, removals, clears
// and searches on a CenterTree, every search (by radius, and for the nearest
// few) checked against a scan of all present slots, the nearest among the
// marked slots against the nearest of each, and the positions the tree keeps
// against the fuzz's own copies. Exits non-zero at the first mismatch,
// naming the scenario, seed and step.
// Usage: center-tree-fuzz [seed]   (built and run by tools/check-center-tree)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../src/core/center_tree.h"

namespace {

enum class Layout { uniform, clustered, duplicates, far_out };

const char* layout_name(Layout layout) {
  switch (layout) {
    case Layout::uniform: return "uniform";
    case Layout::clustered: return "clustered";
    case Layout::duplicates: return "duplicates";
    case Layout::far_out: return "far out";
  }
  return "";
}

class Fuzz {
 public:
  Fuzz(std::size_t dimension, Layout layout, unsigned seed)
      : dimension_(dimension),
        layout_(layout),
        random_(seed),
        tree_(dimension) {
    // Far-out positions sit near 1e150, where squares are near 1e300.
    scale_ = layout == Layout::far_out ? 1e150 : 1;
    offset_ = layout == Layout::clustered ? 1e6 : 0;
    std::normal_distribution<double> normal;
    for (int c = 0; c < 6; ++c) {
      for (std::size_t j = 0; j < dimension; ++j) {
        hubs_.push_back(offset_ + scale_ * normal(random_));
      }
    }
  }

  // Returns the step that failed, or -1.
  long run(long steps) {
    for (long step = 0; step < steps; ++step) {
      // Grow, churn, then shrink, so that removals also empty whole subtrees.
      const double phase = static_cast<double>(step) / steps;
      const double insert_p = phase < 0.4 ? 0.45 : phase < 0.7 ? 0.15 : 0.04;
      const double remove_p = phase < 0.4 ? 0.05 : phase < 0.7 ? 0.15 : 0.35;
      const double u = uniform_(random_);
      if (u < 0.0005) {
        clear();
      } else if (u < 0.001) {
        insert_many();
      } else if (u < insert_p || live_.empty()) {
        insert();
      } else if (u < insert_p + remove_p) {
        remove();
      } else if (u < insert_p + remove_p + 0.25) {
        move(live_[pick(live_.size())], uniform_(random_) < 0.8);
      } else if (!search_matches()) {
        return step;
      }
      if (tree_.size() != live_.size()) return step;
      if (uniform_(random_) < 0.002 && !positions_match()) return step;
    }
    return -1;
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  double* position(std::size_t slot) {
    return positions_.data() + slot * dimension_;
  }

  void draw(double* point) {
    std::normal_distribution<double> normal;
    switch (layout_) {
      case Layout::uniform:
        for (std::size_t j = 0; j < dimension_; ++j) {
          point[j] = 2 * uniform_(random_) - 1;
        }
        break;
      case Layout::clustered:
      case Layout::far_out: {
        const double* hub = &hubs_[pick(6) * dimension_];
        for (std::size_t j = 0; j < dimension_; ++j) {
          point[j] = hub[j] + 0.05 * scale_ * normal(random_);
        }
        break;
      }
      case Layout::duplicates: {
        // Three distinct points, many copies of each.
        const double value = static_cast<double>(pick(3));
        for (std::size_t j = 0; j < dimension_; ++j) point[j] = value;
        break;
      }
    }
  }

  void insert() {
    const std::size_t slot = new_slot();
    tree_.insert(slot, position(slot));
    place_.resize(slots_, 0);
    place_[slot] = live_.size();
    live_.push_back(slot);
  }

  // Up to a hundred slots built into the tree with those present.
  void insert_many() {
    std::vector<std::size_t> slots(1 + pick(100));
    for (std::size_t& slot : slots) slot = new_slot();
    tree_.insert_all(slots, positions_.data());
    place_.resize(slots_, 0);
    for (const std::size_t slot : slots) {
      place_[slot] = live_.size();
      live_.push_back(slot);
    }
  }

  // A free or new slot, at a drawn position.
  std::size_t new_slot() {
    std::size_t slot;
    if (!free_.empty() && uniform_(random_) < 0.7) {
      const std::size_t i = pick(free_.size());
      slot = free_[i];
      free_[i] = free_.back();
      free_.pop_back();
    } else {
      // Sometimes leave a gap of unused slots.
      slot = slots_ + (uniform_(random_) < 0.1 ? pick(5) : 0);
      for (std::size_t s = slots_; s < slot; ++s) free_.push_back(s);
      slots_ = slot + 1;
      positions_.resize(slots_ * dimension_);
    }
    draw(position(slot));
    return slot;
  }

  bool positions_match() {
    std::vector<double> kept(dimension_);
    for (const std::size_t slot : live_) {
      tree_.position(slot, kept.data());
      if (!std::equal(kept.begin(), kept.end(), position(slot))) {
        std::fprintf(stderr, "the tree keeps another position for slot %zu\n", slot);
        return false;
      }
    }
    return true;
  }

  void remove() {
    const std::size_t slot = live_[pick(live_.size())];
    tree_.remove(slot);
    std::fill(position(slot), position(slot) + dimension_,
              std::numeric_limits<double>::quiet_NaN());
    live_[place_[slot]] = live_.back();
    place_[live_.back()] = place_[slot];
    live_.pop_back();
    free_.push_back(slot);
  }

  // A small drift, or a jump to a fresh position.
  void move(std::size_t slot, bool small) {
    double* point = position(slot);
    if (small) {
      std::vector<double> target(dimension_);
      draw(target.data());
      const double pull = 0.05 * uniform_(random_);
      for (std::size_t j = 0; j < dimension_; ++j) {
        point[j] += pull * (target[j] - point[j]);
      }
    } else {
      draw(point);
    }
    tree_.move(slot, point);
  }

  void clear() {
    tree_.clear();
    for (const std::size_t slot : live_) free_.push_back(slot);
    live_.clear();
  }

  // Searches around a drawn point or a present slot with a radius that
  // finds none, a few or many; then pulls what it found toward the query,
  // as a stream does, so the next search meets freshly moved centers.
  bool search_matches() {
    std::vector<double> query(dimension_);
    if (!live_.empty() && uniform_(random_) < 0.5) {
      const double* at = position(live_[pick(live_.size())]);
      std::copy(at, at + dimension_, query.begin());
    } else {
      draw(query.data());
    }
    static const double radii[] = {0, 1e-9, 0.01, 0.05, 0.2, 1, 4};
    const double radius = radii[pick(7)] * scale_;
    const double radius2 = uniform_(random_) < 0.01
                               ? std::numeric_limits<double>::infinity()
                               : radius * radius;

    std::vector<std::size_t> found;
    tree_.search(query.data(), radius2, found);
    std::vector<std::size_t> expected;
    for (const std::size_t slot : live_) {
      if (kelpvane::squared_distance(position(slot), query.data(),
                                     dimension_) < radius2) {
        expected.push_back(slot);
      }
    }
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    if (found != expected) {
      std::fprintf(stderr, "search found %zu slots, brute force %zu\n",
                   found.size(), expected.size());
      return false;
    }

    if (!nearest_matches(query.data(), radius2)) return false;
    if (uniform_(random_) < 0.02 && !among_matches(radius2)) return false;

    for (const std::size_t slot : found) {
      double* point = position(slot);
      for (std::size_t j = 0; j < dimension_; ++j) {
        point[j] += 0.3 * (query[j] - point[j]);
      }
      tree_.move(slot, point);
    }
    return true;
  }

  // The nearest few of the allowed slots (all, or about half) within the
  // bound, ties to the lower tie key, against a sorted scan.
  bool nearest_matches(const double* query, double bound2) {
    static const std::size_t counts[] = {1, 3, 11};
    const std::size_t count = counts[pick(3)];
    std::vector<char> allowed(slots_, 1);
    const bool some = uniform_(random_) < 0.5;
    if (some) {
      for (char& a : allowed) a = uniform_(random_) < 0.5;
    }
    // Tie keys in another order than the slots, with repeats of distance.
    std::vector<std::uint64_t> tie(slots_);
    for (std::size_t slot = 0; slot < slots_; ++slot) tie[slot] = slot ^ 0x2a5u;
    using Near = kelpvane::CenterTree::Near;
    std::vector<Near> found;
    tree_.nearest(query, count, bound2, some ? allowed.data() : nullptr,
                  tie.data(), found);
    std::vector<Near> expected;
    for (const std::size_t slot : live_) {
      const double d2 = kelpvane::squared_distance(position(slot), query, dimension_);
      if (allowed[slot] && d2 < bound2) expected.push_back({d2, tie[slot], slot});
    }
    std::sort(expected.begin(), expected.end(), [](const Near& a, const Near& b) {
      return a.distance2 != b.distance2 ? a.distance2 < b.distance2 : a.tie < b.tie;
    });
    if (expected.size() > count) expected.resize(count);
    bool same = found.size() == expected.size();
    for (std::size_t k = 0; same && k < found.size(); ++k) {
      same = found[k].slot == expected[k].slot &&
             found[k].distance2 == expected[k].distance2;
    }
    if (!same) {
      std::fprintf(stderr, "nearest %zu found %zu slots, brute force %zu\n",
                   count, found.size(), expected.size());
    }
    return same;
  }

  // The nearest few among the marked slots (all, or about half), for every
  // marked slot at once, against nearest() of each, less itself.
  bool among_matches(double bound2) {
    static const std::size_t counts[] = {1, 3, 10, 16};
    const std::size_t count = counts[pick(4)];
    std::vector<char> marked(slots_, 0);
    const bool some = uniform_(random_) < 0.5;
    std::vector<std::size_t> row(slots_, 0), marked_slots;
    for (const std::size_t slot : live_) {
      if (some && uniform_(random_) < 0.5) continue;
      marked[slot] = 1;
      row[slot] = marked_slots.size();
      marked_slots.push_back(slot);
    }
    std::vector<std::uint64_t> tie(slots_);
    for (std::size_t slot = 0; slot < slots_; ++slot) tie[slot] = slot ^ 0x2a5u;
    using Near = kelpvane::CenterTree::Near;
    std::vector<Near> found, each;
    std::vector<std::size_t> sizes;
    tree_.nearest_among(count, bound2, marked.data(), tie.data(), row.data(),
                        marked_slots.size(), found, sizes);
    for (const std::size_t slot : marked_slots) {
      tree_.nearest(position(slot), count + 1, bound2, marked.data(), tie.data(), each);
      each.erase(std::remove_if(each.begin(), each.end(),
                                [&](const Near& n) { return n.slot == slot; }),
                 each.end());
      if (each.size() > count) each.resize(count);
      const std::size_t r = row[slot];
      bool same = sizes[r] == each.size();
      for (std::size_t k = 0; same && k < each.size(); ++k) {
        same = found[r * count + k].slot == each[k].slot &&
               found[r * count + k].distance2 == each[k].distance2;
      }
      if (!same) {
        std::fprintf(stderr, "nearest %zu among %zu marked: %zu found, %zu by each\n",
                     count, marked_slots.size(), sizes[r], each.size());
        return false;
      }
    }
    return true;
  }

  std::size_t dimension_;
  Layout layout_;
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> uniform_;
  double scale_, offset_;
  std::vector<double> hubs_;
  std::vector<double> positions_;
  kelpvane::CenterTree tree_;
  std::size_t slots_ = 0;          // slots ever used
  std::vector<std::size_t> live_;  // present slots
  std::vector<std::size_t> place_;  // index of a present slot in live_
  std::vector<std::size_t> free_;
};

}  // namespace

int main(int argc, char** argv) {
  const unsigned seed = argc > 1 ? std::stoul(argv[1]) : 1;
  const std::size_t dimensions[] = {1, 2, 3, 10, 50};
  const Layout layouts[] = {Layout::uniform, Layout::clustered,
                            Layout::duplicates, Layout::far_out};
  int failures = 0;
  for (const std::size_t dimension : dimensions) {
    for (const Layout layout : layouts) {
      const unsigned scenario_seed =
          seed * 1000 + static_cast<unsigned>(dimension * 10) +
          static_cast<unsigned>(layout);
      Fuzz fuzz(dimension, layout, scenario_seed);
      const long steps = dimension >= 50 ? 12000 : 30000;
      const long failed = fuzz.run(steps);
      if (failed >= 0) {
        std::fprintf(stderr, "FAILED: dimension %zu, %s, seed %u, step %ld\n",
                     dimension, layout_name(layout), scenario_seed, failed);
        ++failures;
      }
    }
  }
  std::printf("%d of %zu scenarios failed\n", failures,
              sizeof dimensions / sizeof *dimensions *
                  (sizeof layouts / sizeof *layouts));
  return failures == 0 ? 0 : 1;
}
