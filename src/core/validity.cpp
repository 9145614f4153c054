// The density-based validity of a grouping of weighted micro-clusters: core
// distances from the nearest neighbours and the weights, each group's
// spanning tree by reachability for its sparseness, and the lowest
// reachability to another group for its separation. Every search goes
// through one center tree over the rows, so nothing is quadratic in them.
#include "validity.h"

#include "center_tree.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>

namespace kelpvane {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// Which rows are joined so far, as a forest of rows pointing to their roots.
class Pieces {
 public:
  explicit Pieces(std::size_t size) : parent_(size) {
    std::iota(parent_.begin(), parent_.end(), std::size_t{0});
  }
  std::size_t root(std::size_t row) {
    while (parent_[row] != row) {
      parent_[row] = parent_[parent_[row]];
      row = parent_[row];
    }
    return row;
  }
  // False when the two were joined already.
  bool join(std::size_t a, std::size_t b) {
    a = root(a);
    b = root(b);
    if (a == b) return false;
    parent_[b] = a;
    return true;
  }

 private:
  std::vector<std::size_t> parent_;
};

struct Edge {
  double length;
  std::size_t a, b;
  bool operator<(const Edge& o) const {
    return length != o.length ? length < o.length
                              : std::make_pair(a, b) < std::make_pair(o.a, o.b);
  }
};

// The rows of positive weight, their groups numbered 0, 1, ... and the
// searches over them.
class Grouped {
 public:
  explicit Grouped(const WeightedGroups& input) : d_(input.dimension) {
    std::vector<int> numbers;
    for (std::size_t i = 0; i < input.weights.size(); ++i) {
      if (!(input.weights[i] > 0 && std::isfinite(input.weights[i]))) continue;
      positions_.insert(positions_.end(), input.positions.begin() + i * d_,
                        input.positions.begin() + (i + 1) * d_);
      weights_.push_back(input.weights[i]);
      numbers.push_back(input.groups[i]);
    }
    std::vector<int> distinct = numbers;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    members_.resize(distinct.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const std::size_t g = static_cast<std::size_t>(
          std::lower_bound(distinct.begin(), distinct.end(), numbers[i]) -
          distinct.begin());
      group_.push_back(g);
      members_[g].push_back(i);
    }
    tie_.resize(size());
    std::iota(tie_.begin(), tie_.end(), std::uint64_t{0});
    allowed_.assign(size(), 0);
  }

  std::size_t size() const { return weights_.size(); }
  std::size_t groups() const { return members_.size(); }
  std::size_t dimension() const { return d_; }
  const std::vector<std::size_t>& members(std::size_t g) const { return members_[g]; }
  std::size_t group(std::size_t row) const { return group_[row]; }
  const std::vector<double>& weights() const { return weights_; }
  const double* position(std::size_t row) const { return &positions_[row * d_]; }

  void build_tree() {
    tree_ = std::make_unique<CenterTree>(positions_, d_);
    std::vector<std::size_t> rows(size());
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    tree_->insert_all(rows);
  }
  // Which rows the searches below may find.
  void allow(const std::vector<std::size_t>& rows, bool allowed) {
    for (std::size_t row : rows) allowed_[row] = allowed;
  }
  void allow(std::size_t row, bool allowed) { allowed_[row] = allowed; }
  void allow_all(bool allowed) { allowed_.assign(size(), allowed); }
  // The `count` allowed rows nearest `row` within sqrt(bound2), nearest
  // first, ties to the lower row.
  void nearest(std::size_t row, std::size_t count, double bound2,
               std::vector<CenterTree::Near>& found) const {
    tree_->nearest(position(row), count, bound2, allowed_.data(), tie_.data(), found);
  }

 private:
  std::size_t d_;
  std::vector<double> positions_, weights_;
  std::vector<std::size_t> group_;
  std::vector<std::vector<std::size_t>> members_;
  std::vector<std::uint64_t> tie_;
  std::vector<char> allowed_;
  std::unique_ptr<CenterTree> tree_;
};

// Each row's nearest rows of its own group, validity_neighbours at most.
struct Neighbours {
  std::vector<std::size_t> rows;   // validity_neighbours per row
  std::vector<double> distances;   // of the same
  std::vector<std::size_t> count;  // found per row
};

Neighbours own_group_neighbours(Grouped& x) {
  const std::size_t k = validity_neighbours;
  Neighbours out{std::vector<std::size_t>(x.size() * k),
                 std::vector<double>(x.size() * k), std::vector<std::size_t>(x.size())};
  std::vector<CenterTree::Near> found;
  for (std::size_t g = 0; g < x.groups(); ++g) {
    x.allow(x.members(g), true);
    for (std::size_t row : x.members(g)) {
      x.nearest(row, k + 1, infinity, found);
      std::size_t n = 0;
      for (const CenterTree::Near& near : found) {
        if (near.slot == row || n == k) continue;
        out.rows[row * k + n] = near.slot;
        out.distances[row * k + n] = std::sqrt(near.distance2);
        ++n;
      }
      out.count[row] = n;
    }
    x.allow(x.members(g), false);
  }
  return out;
}

// The distance from a row within which a row of the mean weight would hold
// as much as this row does, by the spacing of its nearest neighbours.
std::vector<double> core_distances(const Grouped& x, const Neighbours& near,
                                   double radius) {
  const std::size_t k = validity_neighbours;
  const double d = static_cast<double>(x.dimension());
  const std::vector<double>& w = x.weights();
  const double mean_weight = std::accumulate(w.begin(), w.end(), 0.0) /
                             static_cast<double>(w.size());
  std::vector<double> core(x.size());
  for (std::size_t row = 0; row < x.size(); ++row) {
    const std::size_t n = near.count[row];
    double spacing = radius;
    if (n > 0) {
      // The mean of inverse d-th powers, taken relative to the nearest so
      // that it neither overflows nor underflows in many dimensions.
      const double nearest = near.distances[row * k];
      double sum = 0;
      for (std::size_t i = 0; i < n; ++i) {
        sum += std::pow(nearest / near.distances[row * k + i], d);
      }
      spacing = nearest > 0 ? nearest * std::pow(sum / static_cast<double>(n), -1 / d)
                            : 0;
    }
    core[row] = spacing * std::pow(mean_weight / w[row], 1 / d);
  }
  return core;
}

// The longest edge of each group's spanning tree by reachability: Kruskal
// over the edges to the nearest neighbours, then, while a group is left in
// pieces, each piece's shortest link to another piece of its group.
std::vector<double> sparseness(Grouped& x, const Neighbours& near,
                               const std::vector<double>& core) {
  const std::size_t k = validity_neighbours;
  const auto reach = [&](std::size_t a, std::size_t b, double distance) {
    return std::max({distance, core[a], core[b]});
  };
  std::vector<Edge> edges;
  edges.reserve(x.size() * k);
  for (std::size_t row = 0; row < x.size(); ++row) {
    for (std::size_t i = 0; i < near.count[row]; ++i) {
      const std::size_t other = near.rows[row * k + i];
      edges.push_back({reach(row, other, near.distances[row * k + i]),
                       std::min(row, other), std::max(row, other)});
    }
  }
  std::sort(edges.begin(), edges.end());
  std::vector<double> longest(x.groups(), 0);
  std::vector<std::size_t> pieces(x.groups());
  for (std::size_t g = 0; g < x.groups(); ++g) {
    pieces[g] = x.members(g).size();
    if (pieces[g] == 1) longest[g] = core[x.members(g)[0]];
  }
  Pieces joined(x.size());
  const auto add = [&](const Edge& e) {
    if (!joined.join(e.a, e.b)) return;
    const std::size_t g = x.group(e.a);
    longest[g] = std::max(longest[g], e.length);
    --pieces[g];
  };
  for (const Edge& e : edges) add(e);

  std::vector<CenterTree::Near> found;
  std::vector<std::pair<std::size_t, std::size_t>> by_piece;
  for (std::size_t g = 0; g < x.groups(); ++g) {
    // Every round links each piece to another, so the pieces at least halve.
    while (pieces[g] > 1) {
      by_piece.clear();
      for (std::size_t row : x.members(g)) by_piece.push_back({joined.root(row), row});
      std::sort(by_piece.begin(), by_piece.end());
      x.allow(x.members(g), true);
      std::vector<Edge> links;
      for (std::size_t first = 0; first < by_piece.size();) {
        std::size_t last = first;
        while (last < by_piece.size() && by_piece[last].first == by_piece[first].first) {
          ++last;
        }
        for (std::size_t i = first; i < last; ++i) x.allow(by_piece[i].second, false);
        double bound2 = infinity;
        Edge link{infinity, 0, 0};
        for (std::size_t i = first; i < last; ++i) {
          const std::size_t row = by_piece[i].second;
          x.nearest(row, 1, bound2, found);
          if (found.empty()) continue;
          bound2 = found[0].distance2;
          link = {reach(row, found[0].slot, std::sqrt(bound2)),
                  std::min(row, found[0].slot), std::max(row, found[0].slot)};
        }
        for (std::size_t i = first; i < last; ++i) x.allow(by_piece[i].second, true);
        links.push_back(link);
        first = last;
      }
      x.allow(x.members(g), false);
      for (const Edge& e : links) add(e);
    }
  }
  return longest;
}

// The lowest reachability from each group to any other: for each of its
// rows, the nearest rows of other groups, as many as could still be nearer
// than the lowest found (a reachability is at least the distance).
std::vector<double> separation(Grouped& x, const std::vector<double>& core) {
  std::vector<double> lowest(x.groups(), infinity);
  std::vector<CenterTree::Near> found;
  x.allow_all(true);
  for (std::size_t g = 0; g < x.groups(); ++g) {
    x.allow(x.members(g), false);
    for (std::size_t row : x.members(g)) {
      for (std::size_t count = validity_neighbours;; count *= 2) {
        x.nearest(row, count, lowest[g] * lowest[g], found);
        for (const CenterTree::Near& near : found) {
          lowest[g] = std::min(lowest[g], std::max({std::sqrt(near.distance2),
                                                    core[row], core[near.slot]}));
        }
        if (found.size() < count ||
            !(std::sqrt(found.back().distance2) < lowest[g])) {
          break;
        }
      }
    }
    x.allow(x.members(g), true);
  }
  return lowest;
}

}  // namespace

double density_validity(const WeightedGroups& input) {
  Grouped x(input);
  if (x.size() == 0) return std::numeric_limits<double>::quiet_NaN();
  if (x.groups() == 1) return -1;
  x.build_tree();
  const Neighbours near = own_group_neighbours(x);
  const std::vector<double> core = core_distances(x, near, input.radius);
  const std::vector<double> sparse = sparseness(x, near, core);
  const std::vector<double> apart = separation(x, core);
  double total = 0, score = 0;
  for (std::size_t g = 0; g < x.groups(); ++g) {
    double weight = 0;
    for (std::size_t row : x.members(g)) weight += x.weights()[row];
    const double larger = std::max(apart[g], sparse[g]);
    // Two groups on the same spot neither are apart nor spread.
    if (larger > 0) score += weight * (apart[g] - sparse[g]) / larger;
    total += weight;
  }
  return score / total;
}

}  // namespace kelpvane
