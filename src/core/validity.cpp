// The density-based validity of a grouping of weighted micro-clusters: core
// distances from the nearest neighbours and the weights, each group's
// spanning tree by reachability for its sparseness, and the lowest
// reachability to another group for its separation. Every search goes
// through center trees over groups (or pieces of a group), so nothing is
// quadratic in the rows.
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

// A center tree over some of the rows, with their bounding box: searches
// among them, and whether any could lie within a distance of a point.
class RowTree {
 public:
  RowTree(const std::vector<std::size_t>& rows, const std::vector<double>& positions,
          std::size_t dimension)
      : d_(dimension), rows_(rows), lower_(dimension, infinity),
        upper_(dimension, -infinity) {
    std::vector<double> kept;  // by slot: the rows' positions in order
    kept.reserve(rows.size() * d_);
    for (std::size_t row : rows) {
      for (std::size_t j = 0; j < d_; ++j) {
        const double x = positions[row * d_ + j];
        kept.push_back(x);
        lower_[j] = std::min(lower_[j], x);
        upper_[j] = std::max(upper_[j], x);
      }
    }
    tie_.assign(rows.begin(), rows.end());
    tree_ = std::make_unique<CenterTree>(d_);
    std::vector<std::size_t> slots(rows.size());
    std::iota(slots.begin(), slots.end(), std::size_t{0});
    tree_->insert_all(slots, kept.data());
  }
  RowTree(const RowTree&) = delete;
  RowTree& operator=(const RowTree&) = delete;

  // The squared distance from `point` to the box, at most that to any row.
  double box_distance2(const double* point) const {
    double sum = 0;
    for (std::size_t j = 0; j < d_; ++j) {
      const double gap = point[j] < lower_[j]   ? lower_[j] - point[j]
                         : point[j] > upper_[j] ? point[j] - upper_[j]
                                                : 0;
      sum += gap * gap;
    }
    return sum;
  }
  // The `count` rows nearest `point` within sqrt(bound2), nearest first,
  // ties to the lower row; `slot` holds the row.
  // `allowed`, when given, marks the rows that may be found, by their place
  // in the rows the tree was built over.
  void nearest(const double* point, std::size_t count, double bound2,
               std::vector<CenterTree::Near>& found,
               const char* allowed = nullptr) const {
    tree_->nearest(point, count, bound2, allowed, tie_.data(), found);
    for (CenterTree::Near& near : found) near.slot = rows_[near.slot];
  }

 private:
  std::size_t d_;
  std::vector<std::size_t> rows_;
  std::vector<double> lower_, upper_;
  std::vector<std::uint64_t> tie_;
  std::unique_ptr<CenterTree> tree_;
};

// Searches among the rows of every part but one: a tree of its own for
// each large part, skipped when its box lies too far, and one tree over the
// small parts' rows, in which the part searched from is masked out. So a
// search passes neither over every part nor over the rows of its own large
// part.
class OtherParts {
 public:
  OtherParts(const std::vector<std::vector<std::size_t>>& parts,
             const std::vector<double>& positions, std::size_t dimension)
      : slots_(parts.size()) {
    std::size_t total = 0;
    for (const std::vector<std::size_t>& part : parts) total += part.size();
    const std::size_t large = std::max<std::size_t>(
        64, static_cast<std::size_t>(std::sqrt(static_cast<double>(total))));
    std::vector<std::size_t> small_rows;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      if (parts[p].size() > large) {
        large_parts_.push_back(p);
        trees_.push_back(std::make_unique<RowTree>(parts[p], positions, dimension));
        continue;
      }
      for (std::size_t row : parts[p]) {
        slots_[p].push_back(small_rows.size());
        small_rows.push_back(row);
      }
    }
    if (!small_rows.empty()) {
      small_ = std::make_unique<RowTree>(small_rows, positions, dimension);
    }
    allowed_.assign(small_rows.size(), 1);
  }

  // Searches leave out the rows of `part` until leave().
  void enter(std::size_t part) {
    for (std::size_t slot : slots_[part]) allowed_[slot] = 0;
    current_ = part;
  }
  void leave() {
    for (std::size_t slot : slots_[current_]) allowed_[slot] = 1;
  }

  // The `count` rows of the other parts nearest `point` within
  // sqrt(bound2), nearest first, ties to the lower row.
  void nearest(const double* point, std::size_t count, double bound2,
               std::vector<CenterTree::Near>& found) {
    found.clear();
    for (std::size_t i = 0; i < trees_.size(); ++i) {
      if (large_parts_[i] == current_ || !(trees_[i]->box_distance2(point) < bound2)) {
        continue;
      }
      trees_[i]->nearest(point, count, bound2, part_);
      found.insert(found.end(), part_.begin(), part_.end());
    }
    if (small_) {
      small_->nearest(point, count, bound2, part_, allowed_.data());
      found.insert(found.end(), part_.begin(), part_.end());
    }
    std::sort(found.begin(), found.end(), [](const CenterTree::Near& a, const CenterTree::Near& b) {
      return a.distance2 != b.distance2 ? a.distance2 < b.distance2 : a.tie < b.tie;
    });
    if (found.size() > count) found.resize(count);
  }

 private:
  std::vector<std::size_t> large_parts_;
  std::vector<std::unique_ptr<RowTree>> trees_;
  std::unique_ptr<RowTree> small_;
  std::vector<std::vector<std::size_t>> slots_;  // per small part, in small_
  std::vector<char> allowed_;
  std::size_t current_ = static_cast<std::size_t>(-1);
  std::vector<CenterTree::Near> part_;
};

// The rows of positive weight, their groups numbered 0, 1, ..., and a tree
// over each group.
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
  }

  std::size_t size() const { return weights_.size(); }
  std::size_t groups() const { return members_.size(); }
  std::size_t dimension() const { return d_; }
  const std::vector<std::size_t>& members(std::size_t g) const { return members_[g]; }
  const std::vector<std::vector<std::size_t>>& members() const { return members_; }
  std::size_t group(std::size_t row) const { return group_[row]; }
  const std::vector<double>& weights() const { return weights_; }
  const std::vector<double>& positions() const { return positions_; }
  const double* position(std::size_t row) const { return &positions_[row * d_]; }

  void build_trees() {
    for (const std::vector<std::size_t>& rows : members_) {
      trees_.push_back(std::make_unique<RowTree>(rows, positions_, d_));
    }
  }
  const RowTree& tree(std::size_t g) const { return *trees_[g]; }

 private:
  std::size_t d_;
  std::vector<double> positions_, weights_;
  std::vector<std::size_t> group_;
  std::vector<std::vector<std::size_t>> members_;
  std::vector<std::unique_ptr<RowTree>> trees_;
};

// Each row's nearest rows of its own group, validity_neighbours at most.
struct Neighbours {
  std::vector<std::size_t> rows;   // validity_neighbours per row
  std::vector<double> distances;   // of the same
  std::vector<std::size_t> count;  // found per row
};

Neighbours own_group_neighbours(const Grouped& x) {
  const std::size_t k = validity_neighbours;
  Neighbours out{std::vector<std::size_t>(x.size() * k),
                 std::vector<double>(x.size() * k), std::vector<std::size_t>(x.size())};
  std::vector<CenterTree::Near> found;
  for (std::size_t row = 0; row < x.size(); ++row) {
    x.tree(x.group(row)).nearest(x.position(row), k + 1, infinity, found);
    std::size_t n = 0;
    for (const CenterTree::Near& near : found) {
      if (near.slot == row || n == k) continue;
      out.rows[row * k + n] = near.slot;
      out.distances[row * k + n] = std::sqrt(near.distance2);
      ++n;
    }
    out.count[row] = n;
  }
  return out;
}

// x^n by squaring: the inverse d-th powers of distances without a pow() each.
double whole_power(double x, std::size_t n) {
  double result = 1;
  for (; n > 0; n >>= 1, x *= x) {
    if (n & 1) result *= x;
  }
  return result;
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
        sum += whole_power(nearest / near.distances[row * k + i], x.dimension());
      }
      spacing = nearest > 0 ? nearest * std::pow(sum / static_cast<double>(n), -1 / d)
                            : 0;
    }
    core[row] = spacing * std::pow(mean_weight / w[row], 1 / d);
  }
  return core;
}

// For each piece of `rows` (as `joined` has them), the shortest link by
// distance to another piece, with its reachability as its length.
template <typename Reach>
std::vector<Edge> shortest_links(const Grouped& x, const std::vector<std::size_t>& rows,
                                 Pieces& joined, const Reach& reach) {
  std::vector<std::pair<std::size_t, std::size_t>> by_piece;
  for (std::size_t row : rows) by_piece.push_back({joined.root(row), row});
  std::sort(by_piece.begin(), by_piece.end());
  std::vector<std::vector<std::size_t>> pieces;
  for (std::size_t i = 0; i < by_piece.size(); ++i) {
    if (i == 0 || by_piece[i].first != by_piece[i - 1].first) pieces.emplace_back();
    pieces.back().push_back(by_piece[i].second);
  }
  OtherParts others(pieces, x.positions(), x.dimension());
  std::vector<Edge> links;
  std::vector<CenterTree::Near> found;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    others.enter(p);
    double bound2 = infinity;
    std::size_t from = 0, to = 0;
    for (std::size_t row : pieces[p]) {
      others.nearest(x.position(row), 1, bound2, found);
      if (found.empty()) continue;
      bound2 = found[0].distance2;
      from = row;
      to = found[0].slot;
    }
    others.leave();
    links.push_back({reach(from, to, std::sqrt(bound2)), std::min(from, to),
                     std::max(from, to)});
  }
  return links;
}

// The longest edge of each group's spanning tree by reachability: Kruskal
// over the edges to the nearest neighbours, then, while a group is left in
// pieces, each piece's shortest link to another piece of its group.
std::vector<double> sparseness(const Grouped& x, const Neighbours& near,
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

  for (std::size_t g = 0; g < x.groups(); ++g) {
    // Every round links each piece to its nearest other piece, so the
    // pieces at least halve.
    while (pieces[g] > 1) {
      for (const Edge& e : shortest_links(x, x.members(g), joined, reach)) add(e);
    }
  }
  return longest;
}

// The lowest reachability from each group to any other: for each of its
// rows, the nearest rows of other groups, as many as could still be nearer
// than the lowest found (a reachability is at least the distance and the
// core distances, so a row whose own core distance reaches it is passed).
std::vector<double> separation(const Grouped& x, const std::vector<double>& core) {
  std::vector<double> lowest(x.groups(), infinity);
  OtherParts others(x.members(), x.positions(), x.dimension());
  std::vector<CenterTree::Near> found;
  for (std::size_t g = 0; g < x.groups(); ++g) {
    others.enter(g);
    for (std::size_t row : x.members(g)) {
      if (!(core[row] < lowest[g])) continue;
      for (std::size_t count = 2;; count *= 2) {
        others.nearest(x.position(row), count, lowest[g] * lowest[g], found);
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
    others.leave();
  }
  return lowest;
}

}  // namespace

double density_validity(const WeightedGroups& input) {
  Grouped x(input);
  if (x.size() == 0) return std::numeric_limits<double>::quiet_NaN();
  if (x.groups() == 1) return -1;
  x.build_trees();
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
