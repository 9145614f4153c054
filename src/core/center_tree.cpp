// A KD-tree over moving centers. Boxes only grow between rebuilds, so a box
// test never rejects a slot that is in range; the slots it keeps are then
// measured with squared_distance(), which makes the search exact.
#include "center_tree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace kelpvane {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// Leaf sizes that searched fastest at 1,000 to 100,000 centers: larger
// leaves cost more distances, smaller ones more box tests. Without
// coordinates there is nothing to split on.
std::size_t leaf_capacity_for(std::size_t dimension) {
  if (dimension == 0) return std::numeric_limits<std::size_t>::max();
  return dimension <= 4 ? 32 : 24;
}

// A subtree of at least `balanced_from` leaves' worth of slots is rebuilt
// when one child holds more than this share of them.
constexpr double max_child_share = 0.7;
constexpr std::size_t balanced_from = 4;

// In many dimensions a search first adds the terms of a box's bound (and
// the nearest search those of a distance) in four independent sums, which
// a processor adds at once, abandoning it when it reaches the limit. Those
// sums differ from the one in coordinate order only by rounding: for d
// non-negative terms each is within (d + 2) u of the exact sum
// (u = DBL_EPSILON / 2). So a quick sum at least
// radius2 * (1 + 4 (d + 2) DBL_EPSILON) means an ordered sum at least
// radius2, and only what is below that limit is measured in order.
double quick_limit(double radius2, std::size_t d) {
  return radius2 *
         (1 + 4 * static_cast<double>(d + 2) *
                  std::numeric_limits<double>::epsilon());
}

// The quick sum of the squares of term(j), j = 0, ..., d - 1, or a partial
// sum already at least `limit`.
template <typename Term>
double quick_sum(std::size_t d, double limit, Term term) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t j = 0;
  for (; j + 8 <= d; j += 8) {
    double t[8];
    for (std::size_t k = 0; k < 8; ++k) t[k] = term(j + k);
    s0 += t[0] * t[0];
    s1 += t[1] * t[1];
    s2 += t[2] * t[2];
    s3 += t[3] * t[3];
    s0 += t[4] * t[4];
    s1 += t[5] * t[5];
    s2 += t[6] * t[6];
    s3 += t[7] * t[7];
    const double sum = (s0 + s1) + (s2 + s3);
    if (sum >= limit) return sum;
  }
  for (; j < d; ++j) {
    const double t = term(j);
    s0 += t * t;
  }
  return (s0 + s1) + (s2 + s3);
}

// How far `x` lies outside [low, high]; 0 inside. Never more than the gap
// between x and any value in the interval, rounding included.
inline double outside(double x, double low, double high) {
  const double gap = std::max(low - x, x - high);
  return gap > 0 ? gap : 0.0;
}

// Up to this many dimensions a search's code is written for each, and a
// leaf keeps its positions slot after slot; in more, in blocks of kLanes.
constexpr std::size_t kFixedDimensions = 3;
constexpr std::size_t kLanes = 4;  // CenterTree::lane_shift_ is its log2

// kLanes doubles that the compiler subtracts, multiplies and adds side by
// side: in one register where the processor has wide ones, in two halves
// where not.
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));
static_assert(kLanes == 4, "block_distances() tests four lanes");

// The squared distances from `query` to the kLanes positions of a leaf's
// block, each added in coordinate order as squared_distance() adds it, so
// that they equal it bit for bit. It stops once every lane is above
// `limit`, tested every eighth coordinate, leaving partial sums, which are
// above it too.
inline void block_distances(const double* block, const double* query,
                            std::size_t d, double limit, double* distances) {
  Lanes sums = {0, 0, 0, 0};
  for (std::size_t j = 0; j < d; ++j) {
    Lanes x;
    std::memcpy(&x, block + kLanes * j, sizeof x);
    const Lanes gap = x - query[j];
    sums += gap * gap;
    if (j % 8 == 7 && sums[0] > limit && sums[1] > limit && sums[2] > limit &&
        sums[3] > limit) {
      break;
    }
  }
  std::memcpy(distances, &sums, sizeof sums);
}

// Appends the slots of a leaf's blocks whose squared distance to `query` is
// below `radius2`.
template <std::size_t fixed>
inline void scan_leaf(const double* blocks, const std::uint32_t* slots,
                      std::size_t count, const double* query, std::size_t d,
                      double radius2, std::vector<std::size_t>& found) {
  if (fixed) {
    for (std::size_t i = 0; i < count; ++i, blocks += d) {
      if (squared_distance(blocks, query, d) < radius2) found.push_back(slots[i]);
    }
    return;
  }
  for (std::size_t i = 0; i < count; i += kLanes, blocks += kLanes * d) {
    double d2[kLanes];
    block_distances(blocks, query, d, radius2, d2);
    const std::size_t lanes = std::min(kLanes, count - i);
    for (std::size_t l = 0; l < lanes; ++l) {
      if (d2[l] < radius2) found.push_back(slots[i + l]);
    }
  }
}

// scan_leaf() in many dimensions, where most of a search's time goes. Where
// the compiler can choose at run time, it also builds it for processors
// with wider vectors. That adds no fused multiply-add, which would round
// the sums otherwise than squared_distance().
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    defined(__linux__) && defined(__GLIBC__)
__attribute__((target_clones("avx2", "default")))
#endif
void scan_leaf_wide(const double* blocks, const std::uint32_t* slots,
                    std::size_t count, const double* query, std::size_t d,
                    double radius2, std::vector<std::size_t>& found) {
  scan_leaf<0>(blocks, slots, count, query, d, radius2, found);
}

}  // namespace

CenterTree::CenterTree(std::size_t dimension)
    : dimension_(dimension),
      leaf_capacity_(leaf_capacity_for(dimension)),
      lanes_(dimension >= 1 && dimension <= kFixedDimensions ? 1 : kLanes),
      lane_shift_(lanes_ == 1 ? 0 : 2),
      padding_(dimension, infinity) {
  clear();
}

void CenterTree::clear() {
  nodes_.clear();
  boxes_.clear();
  free_nodes_.clear();
  place_of_.clear();
  count_ = 0;
  root_ = new_node();
}

// The leaf that insert() puts `point` in.
std::size_t CenterTree::leaf_for(const double* point) const {
  std::size_t node = root_;
  while (nodes_[node].left != none) {
    const Node& n = nodes_[node];
    const double x = point[n.split_dimension];
    if (x < n.split_value) {
      node = n.left;
    } else if (x > n.split_value) {
      node = n.right;
    } else {  // ties (many equal points) go to the smaller side
      node = nodes_[n.left].size <= nodes_[n.right].size ? n.left : n.right;
    }
  }
  return node;
}

void CenterTree::reserve_insert(std::size_t slot, const double* point) {
  check_slot(slot);
  if (slot >= place_of_.size()) {
    grow_sparingly(place_of_, slot + 1 - place_of_.size());
    place_of_.resize(slot + 1);
  }
  grow_leaf(nodes_[leaf_for(point)]);
}

void CenterTree::insert(std::size_t slot, const double* point) {
  reserve_insert(slot, point);
  const std::size_t leaf = leaf_for(point);
  add_to_leaf(leaf, slot, point, 1);
  ++count_;
  std::size_t scapegoat = none;
  for (std::size_t node = leaf; node != none; node = nodes_[node].parent) {
    ++nodes_[node].size;
    extend_box(node, point);
    if (needs_rebuild(node)) scapegoat = node;
  }
  if (scapegoat != none) try_rebuild(scapegoat);
}

void CenterTree::move(std::size_t slot, const double* point) {
  Node& leaf = nodes_[place_of_[slot].leaf];
  put_coordinates(leaf, place_of_[slot].index, point);
  // Every box contains its children's, so the walk ends at the first box
  // that already contains the new position.
  std::size_t scapegoat = none;
  for (std::size_t node = place_of_[slot].leaf;
       node != none && extend_box(node, point); node = nodes_[node].parent) {
    ++nodes_[node].churn;
    if (needs_rebuild(node)) scapegoat = node;
  }
  if (scapegoat != none) try_rebuild(scapegoat);
}

void CenterTree::remove(std::size_t slot) {
  const std::size_t leaf = place_of_[slot].leaf;
  Node& n = nodes_[leaf];
  const std::size_t place = place_of_[slot].index;
  const std::size_t last = n.slots.size() - 1;
  n.slots[place] = n.slots[last];
  place_of_[n.slots[place]].index = static_cast<Index>(place);
  double* const blocks = n.coordinates.data();
  const double* from = blocks + lane_of(last);
  double* to = blocks + lane_of(place);
  for (std::size_t j = 0; j < dimension_; ++j) to[j * lanes_] = from[j * lanes_];
  put_coordinates(n, last, padding_.data());
  n.slots.pop_back();
  if ((last & (lanes_ - 1)) == 0) n.coordinates.resize(n.coordinates.size() - block_size());
  place_of_[slot].leaf = absent;
  --count_;
  if (n.slots.empty()) {
    std::fill(lower(leaf), lower(leaf) + dimension_, infinity);
    std::fill(upper(leaf), upper(leaf) + dimension_, -infinity);
  }

  // A removal loosens its leaf's box. Elsewhere it counts only at the root,
  // so that a tree that shrinks alike everywhere is rebuilt at its new size
  // (a subtree that shrinks more than its sibling shows as an imbalance).
  std::size_t scapegoat = none;
  for (std::size_t node = leaf; node != none; node = nodes_[node].parent) {
    --nodes_[node].size;
    if (node == leaf || node == root_) ++nodes_[node].churn;
    if (needs_rebuild(node)) scapegoat = node;
  }
  if (scapegoat != none) try_rebuild(scapegoat);
}

void CenterTree::search(const double* query, double radius2,
                        std::vector<std::size_t>& found) const {
  // No squared distance is below zero (a NaN one is below nothing).
  if (!(radius2 > 0)) return;
  // Few dimensions known at compile time make the box tests and distances
  // straight-line code, added in coordinate order.
  switch (dimension_) {
    case 1: return search_node<1>(root_, query, radius2, radius2, found);
    case 2: return search_node<2>(root_, query, radius2, radius2, found);
    case 3: return search_node<3>(root_, query, radius2, radius2, found);
    default:
      return search_node<0>(root_, query, radius2,
                            quick_limit(radius2, dimension_), found);
  }
}

// Searches a subtree, testing the boxes of the children it descends to (a
// root out of reach only costs the test of its children); `fixed` is the
// dimension, or 0 when known only at run time, when `limit` is the
// quick_limit() of radius2.
template <std::size_t fixed>
void CenterTree::search_node(std::size_t node, const double* query,
                             double radius2, double limit,
                             std::vector<std::size_t>& found) const {
  const std::size_t d = fixed ? fixed : dimension_;
  for (;;) {
    const Node& n = nodes_[node];
    if (n.left == none) {
      if (fixed) {
        scan_leaf<fixed>(n.coordinates.data(), n.slots.data(), n.slots.size(),
                         query, d, radius2, found);
      } else {
        scan_leaf_wide(n.coordinates.data(), n.slots.data(), n.slots.size(),
                       query, d, radius2, found);
      }
      return;
    }
    const bool left = reaches_box<fixed>(n.left, n.split_dimension, query, limit);
    const bool right = reaches_box<fixed>(n.right, n.split_dimension, query, limit);
    if (left && right) {
      search_node<fixed>(n.left, query, radius2, limit, found);
    }
    if (right) {
      node = n.right;
    } else if (left) {
      node = n.left;
    } else {
      return;
    }
  }
}

// The nearest found so far, nearest first, and what may still enter: below
// `bound2` while fewer than `count` are found, then as near as the farthest
// of them (a tie may go to a lower tie key).
struct CenterTree::NearestSearch {
  const double* query;
  std::size_t count;
  double bound2;
  const char* allowed;
  const std::uint64_t* tie;
  std::vector<Near>& found;
  double limit;  // quick_limit() of threshold(), in many dimensions

  struct Nearer {
    bool operator()(const Near& x, const Near& y) const {
      return x.distance2 != y.distance2 ? x.distance2 < y.distance2 : x.tie < y.tie;
    }
  };
  static constexpr Nearer nearer{};
  bool full() const { return found.size() == count; }
  double threshold() const { return full() ? found.back().distance2 : bound2; }
  // Whether a distance (or a box's bound) within `edge` could enter.
  bool reaches(double value, double edge) const {
    return full() ? value <= edge : value < edge;
  }
  // Kept nearest first: the few wanted cost less shifted into place than
  // kept in a heap.
  void offer(const Near& near) {
    if (full()) {
      if (!nearer(near, found.back())) return;
      found.pop_back();
    }
    found.push_back(near);
    for (std::size_t i = found.size() - 1; i > 0 && nearer(found[i], found[i - 1]); --i) {
      std::swap(found[i], found[i - 1]);
    }
  }
};

void CenterTree::nearest(const double* query, std::size_t count, double bound2,
                         const char* allowed, const std::uint64_t* tie,
                         std::vector<Near>& found) const {
  found.clear();
  if (count == 0 || count_ == 0 || !(bound2 > 0)) return;
  NearestSearch search{query, count, bound2, allowed, tie, found, bound2};
  switch (dimension_) {
    case 1: nearest_node<1>(root_, search); break;
    case 2: nearest_node<2>(root_, search); break;
    case 3: nearest_node<3>(root_, search); break;
    default:
      search.limit = quick_limit(bound2, dimension_);
      nearest_node<0>(root_, search);
  }
}

// Visits the nearer child first, so that the bound shrinks early, and a
// subtree only while its box could hold a slot that enters.
template <std::size_t fixed>
void CenterTree::nearest_node(std::size_t node, NearestSearch& search) const {
  const std::size_t d = fixed ? fixed : dimension_;
  const double* query = search.query;
  const Node& n = nodes_[node];
  if (n.left == none) {
    // Slot by slot, read from their lanes: few are allowed or near enough
    // for the whole sum, which in many dimensions a quick sum tells first.
    const std::size_t stride = fixed ? 1 : kLanes;
    for (std::size_t i = 0; i < n.slots.size(); ++i) {
      const std::size_t slot = n.slots[i];
      if (search.allowed != nullptr && !search.allowed[slot]) continue;
      const double* lane = n.coordinates.data() + (fixed ? i * d : lane_of(i));
      auto term = [&](std::size_t j) { return lane[j * stride] - query[j]; };
      if (!fixed && !(quick_sum(d, search.limit, term) <= search.limit)) continue;
      double d2 = 0;  // as squared_distance() adds it
      for (std::size_t j = 0; j < d; ++j) {
        const double t = term(j);
        d2 += t * t;
      }
      if (!search.reaches(d2, search.threshold())) continue;
      search.offer({d2, search.tie[slot], slot});
      if (!fixed) search.limit = quick_limit(search.threshold(), d);
    }
    return;
  }
  const double edge = fixed ? search.threshold() : search.limit;
  const double left = box_bound<fixed>(n.left, query, edge);
  const double right = box_bound<fixed>(n.right, query, edge);
  const bool left_first = left <= right;
  const std::size_t first = left_first ? n.left : n.right;
  const std::size_t second = left_first ? n.right : n.left;
  if (search.reaches(left_first ? left : right,
                     fixed ? search.threshold() : search.limit)) {
    nearest_node<fixed>(first, search);
  }
  if (search.reaches(left_first ? right : left,
                     fixed ? search.threshold() : search.limit)) {
    nearest_node<fixed>(second, search);
  }
}

// ---- Nearest among the marked slots ------------------------------------------

namespace {

// What a list of nearest admits: a squared distance below `edge`, or, once
// the list is full, up to it (an equal one may enter by a lower tie key).
struct Admits {
  double edge;
  bool strict;
  bool operator()(double value) const { return strict ? value < edge : value <= edge; }
};

// What either of two admits.
Admits either(Admits a, Admits b) {
  if (a.edge != b.edge) return a.edge > b.edge ? a : b;
  return {a.edge, a.strict && b.strict};
}

// A lower bound on the squared distance between any point of box `a` and any
// of box `b` (d lower bounds, then d upper, each) in few dimensions. Each
// term is at most the matching term of the distance of any two points
// inside, rounding included, and the terms are added in coordinate order,
// so the bound never exceeds squared_distance(). An empty box (lower bounds
// above upper ones) is out of every reach.
template <std::size_t fixed>
double box_gap(const double* a, const double* b) {
  double sum = 0;
  for (std::size_t j = 0; j < fixed; ++j) {
    const double gap = std::max(b[j] - a[fixed + j], a[j] - b[fixed + j]);
    if (gap > 0) sum += gap * gap;
  }
  return sum;
}

// The same bound between a point and a box.
template <std::size_t fixed>
double point_gap(const double* point, const double* box, std::size_t dimension,
                 double limit) {
  const std::size_t d = fixed ? fixed : dimension;
  double sum = 0;
  for (std::size_t j = 0; j < d; ++j) {
    const double gap = outside(point[j], box[j], box[d + j]);
    sum += gap * gap;
    if (!fixed && j % 8 == 7 && sum > limit) break;
  }
  return sum;
}

// The squared distances from `query` to the `count` positions of a leaf's
// blocks, each lane added in coordinate order as block_distances() adds it
// (those above `limit` may be partial sums, above it too); `distances` has
// room for whole blocks. Two blocks are summed side by side, so that the
// processor adds one block's terms while the last sum of the other is still
// under way.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    defined(__linux__) && defined(__GLIBC__)
__attribute__((target_clones("avx2", "default")))
#endif
void leaf_distances(const double* blocks, std::size_t count, const double* query,
                    std::size_t d, double limit, double* distances) {
  const std::size_t block = kLanes * d;
  std::size_t i = 0;
  for (; i + 2 * kLanes <= count; i += 2 * kLanes, blocks += 2 * block) {
    Lanes first = {0, 0, 0, 0}, second = {0, 0, 0, 0};
    for (std::size_t j = 0; j < d; ++j) {
      Lanes x, y;
      std::memcpy(&x, blocks + kLanes * j, sizeof x);
      std::memcpy(&y, blocks + block + kLanes * j, sizeof y);
      const Lanes gap_x = x - query[j], gap_y = y - query[j];
      first += gap_x * gap_x;
      second += gap_y * gap_y;
      if (j % 8 == 7 && first[0] > limit && first[1] > limit && first[2] > limit &&
          first[3] > limit && second[0] > limit && second[1] > limit &&
          second[2] > limit && second[3] > limit) {
        break;
      }
    }
    std::memcpy(distances + i, &first, sizeof first);
    std::memcpy(distances + i + kLanes, &second, sizeof second);
  }
  for (; i < count; i += kLanes, blocks += block) {
    block_distances(blocks, query, d, limit, distances + i);
  }
}

}  // namespace

// The lists being filled and what the walk knows of the marked slots: the
// hull of each node's, and, per leaf that holds some (in tree order), the
// slots and their positions side by side.
struct CenterTree::AmongSearch {
  AmongSearch(std::size_t dimension, std::size_t count, double bound2,
              const char* allowed, const std::uint64_t* tie, const std::size_t* row,
              std::vector<Near>& found, std::vector<std::size_t>& sizes)
      : dimension(dimension), count(count), bound2(bound2), allowed(allowed),
        tie(tie), row(row), found(found), sizes(sizes) {}

  std::size_t dimension;
  std::size_t count;
  double bound2;
  const char* allowed;
  const std::uint64_t* tie;
  const std::size_t* row;
  std::vector<Near>& found;
  std::vector<std::size_t>& sizes;

  std::vector<double> hulls;          // per node: d lower bounds, then d upper
  std::vector<std::size_t> leaf_at;   // per node: its index among the leaves, or none
  std::vector<std::size_t> leaf_node;  // per leaf
  std::vector<std::size_t> begin;     // per leaf, then the end: where its slots are
  std::vector<std::size_t> members;   // the marked slots, leaf after leaf
  std::vector<double> member_points;  // their positions, member after member
  const double* member_point(std::size_t i) const {
    return member_points.data() + i * dimension;
  }
  // Their positions: slot after slot in few dimensions, in blocks of kLanes
  // from each leaf's first block in many.
  std::vector<double> points;
  std::vector<std::size_t> first_block;
  // Per node, what some list of its marked slots admits, or at least that
  // (the lists only narrow): nothing for a node without any.
  std::vector<Admits> node_admits;
  // Per row, the edge of what its list admits: its farthest once full (and
  // then an equal distance may enter by a lower tie key), else `bound2`.
  std::vector<double> edges;
  std::vector<double> distances;  // from one slot, or within one leaf
  std::vector<double> smallest;   // of one row, `count` of them
  std::vector<Near> candidates;

  const double* hull(std::size_t node) const {
    return hulls.data() + node * 2 * dimension;
  }
  Admits admits(std::size_t r) const { return {edges[r], !(edges[r] < bound2)}; }
  Admits admits_leaf(std::size_t leaf) const {
    Admits a = admits(row[members[begin[leaf]]]);
    for (std::size_t i = begin[leaf] + 1; i < begin[leaf + 1]; ++i) {
      a = either(a, admits(row[members[i]]));
    }
    return a;
  }
  // Enters `slot` at `distance2` into row r's list if it is among the nearest.
  void consider(std::size_t r, double distance2, std::size_t slot) {
    if (distance2 <= edges[r]) enter(r, distance2, slot);
  }
  void enter(std::size_t r, double distance2, std::size_t slot);
};

void CenterTree::AmongSearch::enter(std::size_t r, double distance2, std::size_t slot) {
  const Near near{distance2, tie[slot], slot};
  Near* list = found.data() + r * count;
  std::size_t i = sizes[r];
  if (i == count) {
    if (!NearestSearch::nearer(near, list[count - 1])) return;
    --i;
  } else if (distance2 < bound2) {
    ++sizes[r];
  } else {
    return;
  }
  for (; i > 0 && NearestSearch::nearer(near, list[i - 1]); --i) list[i] = list[i - 1];
  list[i] = near;
  if (sizes[r] == count) edges[r] = list[count - 1].distance2;
}

void CenterTree::nearest_among(std::size_t count, double bound2, const char* allowed,
                               const std::uint64_t* tie, const std::size_t* row,
                               std::size_t rows, std::vector<Near>& found,
                               std::vector<std::size_t>& sizes) const {
  found.assign(rows * count, Near{0, 0, none});
  sizes.assign(rows, 0);
  if (count == 0 || count_ == 0 || !(bound2 > 0)) return;
  const std::size_t d = dimension_;
  AmongSearch search(d, count, bound2, allowed, tie, row, found, sizes);
  search.edges.assign(rows, bound2);
  search.smallest.resize(count);
  search.hulls.resize(nodes_.size() * 2 * d);
  search.leaf_at.assign(nodes_.size(), none);
  search.begin.push_back(0);
  if (!marked_hull(root_, search)) return;
  const std::size_t leaves = search.leaf_node.size();
  const bool wide = lanes_ > 1;
  for (std::size_t leaf = 0, blocks = 0; leaf < leaves; ++leaf) {
    const std::size_t first = search.begin[leaf], size = search.begin[leaf + 1] - first;
    if (!wide) {
      for (std::size_t i = 0; i < size; ++i) {
        const double* p = search.member_point(first + i);
        search.points.insert(search.points.end(), p, p + d);
      }
      continue;
    }
    search.first_block.push_back(blocks);
    blocks += (size + kLanes - 1) / kLanes;
    const std::size_t at = search.points.size();
    search.points.resize(blocks * kLanes * d, infinity);
    for (std::size_t i = 0; i < size; ++i) {
      const double* p = search.member_point(first + i);
      double* lane = search.points.data() + at + (i / kLanes) * kLanes * d + i % kLanes;
      for (std::size_t j = 0; j < d; ++j) lane[j * kLanes] = p[j];
    }
  }
  search.node_admits.assign(nodes_.size(), Admits{-infinity, true});
  switch (d) {
    case 1: return nearest_among_leaves<1>(search);
    case 2: return nearest_among_leaves<2>(search);
    case 3: return nearest_among_leaves<3>(search);
    default: return nearest_among_leaves<0>(search);
  }
}

template <std::size_t fixed>
void CenterTree::nearest_among_leaves(AmongSearch& search) const {
  const std::size_t leaves = search.leaf_node.size();
  for (std::size_t leaf = 0; leaf < leaves; ++leaf) nearest_within_leaf<fixed>(leaf, search);
  for (std::size_t leaf = 0; leaf < leaves; ++leaf) admitted(leaf, search);
  among_nodes<fixed>(root_, root_, search);
}

// Whether the subtree holds marked slots; records its hull of them, and its
// leaves that hold some, in tree order.
bool CenterTree::marked_hull(std::size_t node, AmongSearch& search) const {
  const std::size_t d = dimension_;
  double* hull = search.hulls.data() + node * 2 * d;
  std::fill(hull, hull + d, infinity);
  std::fill(hull + d, hull + 2 * d, -infinity);
  const Node& n = nodes_[node];
  if (n.left == none) {
    for (const std::size_t slot : n.slots) {
      if (!search.allowed[slot]) continue;
      search.members.push_back(slot);
      search.member_points.resize(search.members.size() * d);
      double* p = search.member_points.data() + (search.members.size() - 1) * d;
      position(slot, p);
      for (std::size_t j = 0; j < d; ++j) {
        hull[j] = std::min(hull[j], p[j]);
        hull[d + j] = std::max(hull[d + j], p[j]);
      }
    }
    if (search.members.size() == search.begin.back()) return false;
    search.leaf_at[node] = search.leaf_node.size();
    search.leaf_node.push_back(node);
    search.begin.push_back(search.members.size());
    return true;
  }
  const bool left = marked_hull(n.left, search);
  const bool right = marked_hull(n.right, search);
  for (const std::size_t child : {n.left, n.right}) {
    const double* part = search.hulls.data() + child * 2 * d;
    for (std::size_t j = 0; j < d; ++j) {
      hull[j] = std::min(hull[j], part[j]);
      hull[d + j] = std::max(hull[d + j], part[d + j]);
    }
  }
  return left || right;
}

// The lists of one leaf's slots from the leaf's own, before any other leaf
// is measured: each leaf then starts its walk knowing how near its slots'
// nearest are at most.
template <std::size_t fixed>
void CenterTree::nearest_within_leaf(std::size_t leaf, AmongSearch& search) const {
  const std::size_t d = fixed ? fixed : dimension_;
  const std::size_t first = search.begin[leaf], size = search.begin[leaf + 1] - first;
  const std::size_t* slots = search.members.data() + first;
  std::vector<double>& distances = search.distances;
  distances.resize(size * ((size + kLanes - 1) / kLanes * kLanes));
  const std::size_t stride = distances.size() / size;
  for (std::size_t i = 0; i < size; ++i) {
    const double* point = search.member_point(first + i);
    double* out = distances.data() + i * stride;
    if (!fixed) {
      const double* blocks = search.points.data() + search.first_block[leaf] * kLanes * d;
      leaf_distances(blocks, size, point, d, search.bound2, out);
      continue;
    }
    const double* q = search.points.data() + first * d;
    for (std::size_t k = 0; k < size; ++k, q += d) {
      double d2 = 0;  // as squared_distance() adds it
      for (std::size_t j = 0; j < d; ++j) {
        const double gap = q[j] - point[j];
        d2 += gap * gap;
      }
      out[k] = d2;
    }
  }
  // Each row's nearest: the count smallest distances of its row tell how
  // far they reach, and each of those within it goes to its rank. Neither
  // takes a branch per distance, which in a row of near-random distances
  // would mostly be mispredicted.
  const std::size_t count = search.count;
  const double bound2 = search.bound2;
  double* const smallest = search.smallest.data();
  std::vector<Near>& candidates = search.candidates;
  for (std::size_t i = 0; i < size; ++i) {
    const double* row = distances.data() + i * stride;
    std::fill(smallest, smallest + count, infinity);
    std::size_t within = 0;
    for (std::size_t k = 0; k < size; ++k) {
      const bool counts = k != i && row[k] < bound2;
      const double d2 = counts ? row[k] : infinity;
      within += counts;
      for (std::size_t t = count - 1; t > 0; --t) {
        smallest[t] = std::min(smallest[t], std::max(smallest[t - 1], d2));
      }
      smallest[0] = std::min(smallest[0], d2);
    }
    const std::size_t kept = std::min(count, within);
    if (kept == 0) continue;
    const double edge = smallest[kept - 1];
    candidates.clear();
    for (std::size_t k = 0; k < size; ++k) {
      if (k != i && row[k] <= edge) candidates.push_back({row[k], search.tie[slots[k]], slots[k]});
    }
    const std::size_t r = search.row[slots[i]];
    Near* list = search.found.data() + r * count;
    for (const Near& c : candidates) {
      std::size_t rank = 0;
      for (const Near& other : candidates) rank += NearestSearch::nearer(other, c);
      if (rank < kept) list[rank] = c;
    }
    search.sizes[r] = kept;
    if (kept == count) search.edges[r] = edge;
  }
}

// Records what the leaf's lists admit now, in it and the nodes above, up to
// the first whose record stays as it was.
void CenterTree::admitted(std::size_t leaf, AmongSearch& search) const {
  std::size_t node = search.leaf_node[leaf];
  search.node_admits[node] = search.admits_leaf(leaf);
  for (node = nodes_[node].parent; node != none; node = nodes_[node].parent) {
    const Node& n = nodes_[node];
    const Admits now = either(search.node_admits[n.left], search.node_admits[n.right]);
    Admits& before = search.node_admits[node];
    if (now.edge == before.edge && now.strict == before.strict) return;
    before = now;
  }
}

// Measures every pair of leaves, one under `a` and another under `b`, whose
// hulls lie within what the lists of either admit, nearer pairs of
// subtrees first, so that the lists narrow early. Each pair of leaves is
// met once: a subtree with itself parts into its children's pairs.
template <std::size_t fixed>
void CenterTree::among_nodes(std::size_t a, std::size_t b, AmongSearch& search) const {
  const Node& x = nodes_[a];
  if (a == b) {
    if (x.left == none) return;
    among_nodes<fixed>(x.left, x.left, search);
    among_nodes<fixed>(x.right, x.right, search);
    among_nodes<fixed>(x.left, x.right, search);
    return;
  }
  if (!within_reach<fixed>(a, b, search)) return;
  const Node& y = nodes_[b];
  if (x.left == none && y.left == none) {
    const std::size_t first = search.leaf_at[a], second = search.leaf_at[b];
    if (first == none || second == none) return;
    among_pair<fixed>(first, second, search);
    admitted(first, search);
    admitted(second, search);
    return;
  }
  // The larger subtree parts, its nearer child first.
  const bool part_a = y.left == none || (x.left != none && x.size >= y.size);
  const std::size_t whole = part_a ? b : a;
  const Node& parted = part_a ? x : y;
  const bool left_first = gap<fixed>(parted.left, whole, search, infinity) <=
                          gap<fixed>(parted.right, whole, search, infinity);
  among_nodes<fixed>(left_first ? parted.left : parted.right, whole, search);
  among_nodes<fixed>(left_first ? parted.right : parted.left, whole, search);
}

// A lower bound on the squared distance between the marked slots of two
// nodes, from their hulls: in few dimensions the ordered sum, in many a
// quick sum (see within_reach()), or a partial one at least `limit`.
template <std::size_t fixed>
double CenterTree::gap(std::size_t a, std::size_t b, AmongSearch& search,
                       double limit) const {
  const double* one = search.hull(a);
  const double* other = search.hull(b);
  if (fixed) return box_gap<fixed>(one, other);
  const std::size_t d = dimension_;
  return quick_sum(d, limit, [&](std::size_t j) {
    const double g = std::max(other[j] - one[d + j], one[j] - other[d + j]);
    return g > 0 ? g : 0.0;
  });
}

// Whether some pair of marked slots, one under each node, could enter the
// lists. In many dimensions a quick sum at least the quick_limit() of a
// squared distance means every pair at least that far apart, which a list
// admits only when equal to its edge, so the limit is of the next double
// up; no pair of nodes is left out at infinity, where the rounding of the
// two sums may part.
template <std::size_t fixed>
bool CenterTree::within_reach(std::size_t a, std::size_t b, AmongSearch& search) const {
  // A node without marked slots admits nothing.
  if (search.node_admits[a].edge == -infinity || search.node_admits[b].edge == -infinity) {
    return false;
  }
  const Admits reach = either(search.node_admits[a], search.node_admits[b]);
  if (fixed) return reach(gap<fixed>(a, b, search, infinity));
  const double limit = quick_limit(
      reach.strict ? reach.edge : std::nextafter(reach.edge, infinity), dimension_);
  return !(limit < infinity) || gap<fixed>(a, b, search, limit) < limit;
}

// Measures the slots of `leaf` against those of another leaf, for the
// lists of both.
template <std::size_t fixed>
void CenterTree::among_pair(std::size_t leaf, std::size_t other,
                            AmongSearch& search) const {
  const std::size_t d = fixed ? fixed : dimension_;
  const std::size_t* theirs = search.members.data() + search.begin[other];
  const std::size_t their_count = search.begin[other + 1] - search.begin[other];
  const double* their_hull = search.hull(search.leaf_node[other]);
  // What the other's lists admit now; they only narrow while it is used.
  const Admits their_admits = search.admits_leaf(other);
  for (std::size_t i = search.begin[leaf]; i < search.begin[leaf + 1]; ++i) {
    const std::size_t slot = search.members[i];
    const std::size_t r = search.row[slot];
    const double* point = search.member_point(i);
    const Admits reach = either(search.admits(r), their_admits);
    if (fixed) {
      if (!reach(point_gap<fixed>(point, their_hull, d, reach.edge))) continue;
      const double* q = search.points.data() + search.begin[other] * d;
      for (std::size_t k = 0; k < their_count; ++k, q += d) {
        double d2 = 0;  // as squared_distance() adds it
        for (std::size_t j = 0; j < d; ++j) {
          const double gap = q[j] - point[j];
          d2 += gap * gap;
        }
        search.consider(r, d2, theirs[k]);
        search.consider(search.row[theirs[k]], d2, slot);
      }
      continue;
    }
    search.distances.resize((their_count + kLanes - 1) / kLanes * kLanes);
    const double* blocks =
        search.points.data() + search.first_block[other] * kLanes * d;
    leaf_distances(blocks, their_count, point, d, reach.edge, search.distances.data());
    for (std::size_t k = 0; k < their_count; ++k) {
      search.consider(r, search.distances[k], theirs[k]);
      search.consider(search.row[theirs[k]], search.distances[k], slot);
    }
  }
}

// A lower bound on the squared distance from `query` to any point of the
// box, or a partial one already at least `limit`. Each term is at most the
// matching term of the distance of any point inside, rounding included. In
// few dimensions the terms are added in coordinate order, so the bound
// never exceeds squared_distance(); in many they are added as quick_sum()
// adds a distance, so it never exceeds that quick sum. Should it overflow to
// infinity, so would the sum.
template <std::size_t fixed>
inline double CenterTree::box_bound(std::size_t node, const double* query,
                                    double limit) const {
  const double* low = lower(node);
  const double* high = upper(node);
  auto term = [&](std::size_t j) { return outside(query[j], low[j], high[j]); };
  if (!fixed) return quick_sum(dimension_, limit, term);
  double bound = 0;
  for (std::size_t j = 0; j < fixed; ++j) {
    const double t = term(j);
    bound += t * t;
  }
  return bound;
}

// Whether the child's box_bound() is below `limit`. In many dimensions the
// term of the dimension its parent splits, which parts most boxes from
// most queries, is tried first: no sum of squares is below one of them.
template <std::size_t fixed>
inline bool CenterTree::reaches_box(std::size_t child, std::size_t split,
                                    const double* query, double limit) const {
  if (!fixed) {
    const double t = outside(query[split], lower(child)[split], upper(child)[split]);
    if (!(t * t < limit)) return false;
  }
  return box_bound<fixed>(child, query, limit) < limit;
}

bool CenterTree::extend_box(std::size_t node, const double* point) {
  double* low = lower(node);
  double* high = upper(node);
  bool extended = false;
  for (std::size_t j = 0; j < dimension_; ++j) {
    if (point[j] < low[j]) {
      low[j] = point[j];
      extended = true;
    }
    if (point[j] > high[j]) {
      high[j] = point[j];
      extended = true;
    }
  }
  return extended;
}

bool CenterTree::needs_rebuild(std::size_t node) const {
  const Node& n = nodes_[node];
  if (n.churn > n.size) return true;
  if (n.left == none) return n.slots.size() > leaf_capacity_;
  if (n.size < balanced_from * leaf_capacity_) return false;
  const std::size_t larger =
      std::max(nodes_[n.left].size, nodes_[n.right].size);
  return static_cast<double>(larger) >
         max_child_share * static_cast<double>(n.size);
}

void CenterTree::put_coordinates(Node& leaf, std::size_t i,
                                 const double* point, std::size_t stride) {
  double* lane = leaf.coordinates.data() + lane_of(i);
  for (std::size_t j = 0; j < dimension_; ++j) lane[j * lanes_] = point[j * stride];
}

void CenterTree::grow_leaf(Node& leaf) {
  const std::size_t place = leaf.slots.size();
  const std::size_t blocks = place / lanes_ + 1;
  if (place < leaf.slots.capacity() &&
      blocks * block_size() <= leaf.coordinates.capacity()) {
    return;
  }
  const std::size_t slots = (place / kLanes + 1) * kLanes;
  leaf.slots.reserve(slots);
  leaf.coordinates.reserve(slots / lanes_ * block_size());
}

// The point may be a lane of the slot's old leaf during a build, so it is
// read before the slot is recorded in its new one.
void CenterTree::add_to_leaf(std::size_t leaf, std::size_t slot,
                             const double* point, std::size_t stride) {
  Node& n = nodes_[leaf];
  grow_leaf(n);
  const std::size_t place = n.slots.size();
  n.slots.push_back(static_cast<Index>(slot));
  if ((place & (lanes_ - 1)) == 0) {
    n.coordinates.resize(n.coordinates.size() + block_size(), infinity);
  }
  put_coordinates(n, place, point, stride);
  place_of_[slot] = {static_cast<Index>(leaf), static_cast<Index>(place)};
}

void CenterTree::check_slot(std::size_t slot) {
  if (slot >= absent) throw std::length_error("too many slots for a center tree");
}

const double* CenterTree::source_of(std::size_t slot,
                                    std::size_t* stride) const {
  if (place_of_[slot].leaf == absent) {
    *stride = 1;
    return incoming_ + slot * dimension_;
  }
  *stride = lanes_;
  return lane_of_slot(slot);
}

// During a build, nodes are taken from the free list without removing them,
// so that a build that fails leaves the list as it was.
std::size_t CenterTree::new_node() {
  std::size_t node;
  if (reused_ < free_nodes_.size()) {
    node = free_nodes_[free_nodes_.size() - 1 - reused_];
    ++reused_;
    nodes_[node] = Node();
  } else {
    node = nodes_.size();
    grow_sparingly(boxes_, 2 * dimension_);
    grow_sparingly(nodes_, 1);
    boxes_.resize(boxes_.size() + 2 * dimension_);
    nodes_.emplace_back();
  }
  std::fill(lower(node), lower(node) + dimension_, infinity);
  std::fill(upper(node), upper(node) + dimension_, -infinity);
  return node;
}

void CenterTree::collect_slots(std::size_t node,
                               std::vector<std::size_t>& slots) const {
  const Node& n = nodes_[node];
  if (n.left == none) {
    slots.insert(slots.end(), n.slots.begin(), n.slots.end());
  } else {
    collect_slots(n.left, slots);
    collect_slots(n.right, slots);
  }
}

void CenterTree::free_subtree(std::size_t node) {
  const Node& n = nodes_[node];
  if (n.left != none) {
    free_subtree(n.left);
    free_subtree(n.right);
  }
  nodes_[node] = Node();  // a free node keeps no slots' memory
  free_nodes_.push_back(node);
}

// Rebuilds the subtree at `node` whole or, when memory runs out, leaves it
// as it was: a tree that is not rebuilt is as exact, only slower.
void CenterTree::try_rebuild(std::size_t node) {
  try {
    rebuild(node);
  } catch (const std::bad_alloc&) {
  }
}

// The old tree is freed only once the new one is built, since the build
// reads the present slots' positions from its leaves.
void CenterTree::insert_all(const std::vector<std::size_t>& slots,
                            const double* positions) {
  if (slots.empty()) return;
  const std::size_t largest = *std::max_element(slots.begin(), slots.end());
  check_slot(largest);
  if (largest >= place_of_.size()) place_of_.resize(largest + 1);
  scratch_.clear();
  collect_slots(root_, scratch_);
  scratch_.insert(scratch_.end(), slots.begin(), slots.end());
  // Room to free the old tree, as in rebuild().
  free_nodes_.reserve(nodes_.size());
  const std::size_t old_root = root_;
  const std::size_t nodes_before = nodes_.size();
  incoming_ = positions;
  try {
    reused_ = 0;
    root_ = build(scratch_.data(), scratch_.data() + scratch_.size(), none);
  } catch (...) {
    incoming_ = nullptr;
    reused_ = 0;
    nodes_.resize(nodes_before);
    boxes_.resize(nodes_before * 2 * dimension_);
    for (std::size_t slot : slots) place_of_[slot].leaf = absent;
    relocate_slots(old_root);
    throw;
  }
  incoming_ = nullptr;
  free_nodes_.resize(free_nodes_.size() - reused_);
  reused_ = 0;
  free_subtree(old_root);
  count_ += slots.size();
  // As large as the whole tree: not kept by a model merged or read back.
  split_keys_ = std::vector<SplitKey>();
}

void CenterTree::rebuild(std::size_t node) {
  const std::size_t parent = nodes_[node].parent;
  const bool left_child = parent != none && nodes_[parent].left == node;
  scratch_.clear();
  collect_slots(node, scratch_);
  // Room to free the old subtree, so that freeing cannot fail: with the
  // nodes free now, no more than there are nodes before the build.
  free_nodes_.reserve(nodes_.size());
  const std::size_t nodes_before = nodes_.size();
  std::size_t rebuilt;
  try {
    reused_ = 0;
    rebuilt = build(scratch_.data(), scratch_.data() + scratch_.size(), parent);
  } catch (...) {
    // The old subtree is untouched but for where its slots are recorded.
    reused_ = 0;
    nodes_.resize(nodes_before);
    boxes_.resize(nodes_before * 2 * dimension_);
    relocate_slots(node);
    throw;
  }
  free_nodes_.resize(free_nodes_.size() - reused_);
  reused_ = 0;
  free_subtree(node);
  if (parent == none) {
    root_ = rebuilt;
  } else if (left_child) {
    nodes_[parent].left = rebuilt;
  } else {
    nodes_[parent].right = rebuilt;
  }
}

void CenterTree::relocate_slots(std::size_t node) {
  const Node& n = nodes_[node];
  if (n.left != none) {
    relocate_slots(n.left);
    relocate_slots(n.right);
    return;
  }
  for (std::size_t i = 0; i < n.slots.size(); ++i) {
    place_of_[n.slots[i]] = {static_cast<Index>(node), static_cast<Index>(i)};
  }
}

// Builds a subtree over the slots in [first, last), splitting at the median
// of the widest side of their box; equal points are split by rank.
std::size_t CenterTree::build(std::size_t* first, std::size_t* last,
                              std::size_t parent) {
  const std::size_t node = new_node();
  const std::size_t size = static_cast<std::size_t>(last - first);
  nodes_[node].parent = parent;
  nodes_[node].size = size;
  double* low = lower(node);
  double* high = upper(node);
  std::size_t stride;
  for (const std::size_t* slot = first; slot != last; ++slot) {
    const double* point = source_of(*slot, &stride);
    for (std::size_t j = 0; j < dimension_; ++j) {
      const double x = point[j * stride];
      if (x < low[j]) low[j] = x;
      if (x > high[j]) high[j] = x;
    }
  }
  if (size <= leaf_capacity_) {
    nodes_[node].slots.reserve(size);
    nodes_[node].coordinates.reserve((size + lanes_ - 1) / lanes_ * block_size());
    for (const std::size_t* slot = first; slot != last; ++slot) {
      const double* point = source_of(*slot, &stride);
      add_to_leaf(node, *slot, point, stride);
    }
    return node;
  }

  std::size_t widest = 0;
  double widest_side = -1;
  for (std::size_t j = 0; j < dimension_; ++j) {
    const double side = upper(node)[j] - lower(node)[j];
    if (side > widest_side) {
      widest = j;
      widest_side = side;
    }
  }
  // The same selection as over the slots compared by position, made on
  // their coordinates copied side by side: the same tree, read from memory
  // in order rather than slot by slot.
  if (split_keys_.size() < size) split_keys_.resize(size);
  for (std::size_t i = 0; i < size; ++i) {
    split_keys_[i] = {source_of(first[i], &stride)[widest * stride], first[i]};
  }
  const auto keys = split_keys_.begin();
  std::nth_element(keys, keys + size / 2, keys + size,
                   [](const SplitKey& a, const SplitKey& b) {
                     return a.value < b.value;
                   });
  for (std::size_t i = 0; i < size; ++i) first[i] = split_keys_[i].slot;
  std::size_t* middle = first + size / 2;
  nodes_[node].split_dimension = widest;
  nodes_[node].split_value = split_keys_[size / 2].value;
  // The recursion adds nodes, which may move nodes_: no references held.
  const std::size_t left = build(first, middle, node);
  const std::size_t right = build(middle, last, node);
  nodes_[node].left = left;
  nodes_[node].right = right;
  return node;
}

}  // namespace kelpvane
