// A KD-tree over moving centers. Boxes only grow between rebuilds, so a box
// test never rejects a slot that is in range; the slots it keeps are then
// measured with squared_distance(), which makes the search exact.
#include "center_tree.h"

#include <algorithm>
#include <limits>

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

// Whether squared_distance(point, query, d) < radius2. The sum is the same,
// term by term, but is abandoned in many dimensions once it reaches radius2:
// no term is negative, so it could only grow.
template <std::size_t fixed>
bool within(const double* point, const double* query, std::size_t d,
            double radius2) {
  if (fixed) return squared_distance(point, query, d) < radius2;
  double sum = 0;
  for (std::size_t j = 0; j < d; ++j) {
    const double gap = point[j] - query[j];
    sum += gap * gap;
    if (j % 8 == 7 && sum >= radius2) return false;
  }
  return sum < radius2;
}

}  // namespace

CenterTree::CenterTree(const std::vector<double>& positions,
                       std::size_t dimension)
    : positions_(positions),
      dimension_(dimension),
      leaf_capacity_(leaf_capacity_for(dimension)) {
  clear();
}

void CenterTree::clear() {
  nodes_.clear();
  boxes_.clear();
  free_nodes_.clear();
  leaf_of_.clear();
  place_of_.clear();
  count_ = 0;
  root_ = new_node();
}

void CenterTree::insert(std::size_t slot) {
  if (slot >= leaf_of_.size()) {
    leaf_of_.resize(slot + 1, none);
    place_of_.resize(slot + 1, none);
  }
  const double* point = position(slot);
  std::size_t node = root_;
  for (;;) {
    Node& n = nodes_[node];
    ++n.size;
    extend_box(node, point);
    if (n.left == none) break;
    const double x = point[n.split_dimension];
    if (x < n.split_value) {
      node = n.left;
    } else if (x > n.split_value) {
      node = n.right;
    } else {  // ties (many equal points) go to the smaller side
      node = nodes_[n.left].size <= nodes_[n.right].size ? n.left : n.right;
    }
  }
  add_to_leaf(node, slot);
  ++count_;

  std::size_t scapegoat = none;
  for (; node != none; node = nodes_[node].parent) {
    if (needs_rebuild(node)) scapegoat = node;
  }
  if (scapegoat != none) rebuild(scapegoat);
}

void CenterTree::move(std::size_t slot) {
  const double* point = position(slot);
  Node& leaf = nodes_[leaf_of_[slot]];
  std::copy(point, point + dimension_,
            leaf.coordinates.begin() + place_of_[slot] * dimension_);
  // Every box contains its children's, so the walk ends at the first box
  // that already contains the new position.
  std::size_t scapegoat = none;
  for (std::size_t node = leaf_of_[slot];
       node != none && extend_box(node, point); node = nodes_[node].parent) {
    ++nodes_[node].churn;
    if (needs_rebuild(node)) scapegoat = node;
  }
  if (scapegoat != none) rebuild(scapegoat);
}

void CenterTree::remove(std::size_t slot) {
  const std::size_t leaf = leaf_of_[slot];
  Node& n = nodes_[leaf];
  const std::size_t place = place_of_[slot];
  const std::size_t last = n.slots.size() - 1;
  n.slots[place] = n.slots[last];
  place_of_[n.slots[place]] = place;
  std::copy_n(n.coordinates.begin() + last * dimension_, dimension_,
              n.coordinates.begin() + place * dimension_);
  n.slots.pop_back();
  n.coordinates.resize(last * dimension_);
  leaf_of_[slot] = none;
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
  if (scapegoat != none) rebuild(scapegoat);
}

void CenterTree::search(const double* query, double radius2,
                        std::vector<std::size_t>& found) const {
  // No squared distance is below zero (a NaN one is below nothing).
  if (!(radius2 > 0)) return;
  // Few dimensions known at compile time make the box tests and distances
  // straight-line code.
  switch (dimension_) {
    case 1: return search_node<1>(root_, query, radius2, found);
    case 2: return search_node<2>(root_, query, radius2, found);
    case 3: return search_node<3>(root_, query, radius2, found);
    default: return search_node<0>(root_, query, radius2, found);
  }
}

// Searches a subtree, testing the boxes of the children it descends to (a
// root out of reach only costs the test of its children); `fixed` is the
// dimension, or 0 when known only at run time.
template <std::size_t fixed>
void CenterTree::search_node(std::size_t node, const double* query,
                             double radius2,
                             std::vector<std::size_t>& found) const {
  const std::size_t d = fixed ? fixed : dimension_;
  for (;;) {
    const Node& n = nodes_[node];
    if (n.left == none) {
      // Locals, which push_back() cannot be assumed to overwrite.
      const std::size_t* slots = n.slots.data();
      const std::size_t count = n.slots.size();
      const double* point = n.coordinates.data();
      for (std::size_t i = 0; i < count; ++i, point += d) {
        if (within<fixed>(point, query, d, radius2)) {
          found.push_back(slots[i]);
        }
      }
      return;
    }
    const bool left = box_reaches<fixed>(n.left, query, radius2);
    const bool right = box_reaches<fixed>(n.right, query, radius2);
    if (left && right) {
      search_node<fixed>(n.left, query, radius2, found);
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

// A lower bound on the squared distance from `query` to any point of the
// box. Each term is at most the matching term of squared_distance() for any
// point inside, rounding included, and the terms are added in the same
// order, so the bound never exceeds that sum; should it overflow to
// infinity, so would the sum.
template <std::size_t fixed>
inline bool CenterTree::box_reaches(std::size_t node, const double* query,
                                    double radius2) const {
  const std::size_t d = fixed ? fixed : dimension_;
  const double* low = lower(node);
  const double* high = upper(node);
  double bound = 0;
  // The bound is compared once per block of terms: a missed branch costs
  // more than a few terms, and far boxes still end early in many dimensions.
  constexpr std::size_t block = 4;
  for (std::size_t j = 0; j < d; ++j) {
    const double gap = std::max(low[j] - query[j], query[j] - high[j]);
    const double outside = gap > 0 ? gap : 0.0;
    bound += outside * outside;
    if ((j % block == block - 1 || j + 1 == d) && bound >= radius2) {
      return false;
    }
  }
  return true;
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

void CenterTree::add_to_leaf(std::size_t leaf, std::size_t slot) {
  Node& n = nodes_[leaf];
  leaf_of_[slot] = leaf;
  place_of_[slot] = n.slots.size();
  n.slots.push_back(slot);
  n.coordinates.insert(n.coordinates.end(), position(slot),
                       position(slot) + dimension_);
}

std::size_t CenterTree::new_node() {
  std::size_t node;
  if (free_nodes_.empty()) {
    node = nodes_.size();
    nodes_.emplace_back();
    boxes_.resize(boxes_.size() + 2 * dimension_);
  } else {
    node = free_nodes_.back();
    free_nodes_.pop_back();
    nodes_[node] = Node();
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
  free_nodes_.push_back(node);
}

void CenterTree::rebuild(std::size_t node) {
  const std::size_t parent = nodes_[node].parent;
  const bool left_child = parent != none && nodes_[parent].left == node;
  scratch_.clear();
  collect_slots(node, scratch_);
  free_subtree(node);
  const std::size_t rebuilt =
      build(scratch_.data(), scratch_.data() + scratch_.size(), parent);
  if (parent == none) {
    root_ = rebuilt;
  } else if (left_child) {
    nodes_[parent].left = rebuilt;
  } else {
    nodes_[parent].right = rebuilt;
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
  for (const std::size_t* slot = first; slot != last; ++slot) {
    extend_box(node, position(*slot));
  }
  if (size <= leaf_capacity_) {
    for (const std::size_t* slot = first; slot != last; ++slot) {
      add_to_leaf(node, *slot);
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
  std::size_t* middle = first + size / 2;
  std::nth_element(first, middle, last, [&](std::size_t a, std::size_t b) {
    return position(a)[widest] < position(b)[widest];
  });
  nodes_[node].split_dimension = widest;
  nodes_[node].split_value = position(*middle)[widest];
  // The recursion adds nodes, which may move nodes_: no references held.
  const std::size_t left = build(first, middle, node);
  const std::size_t right = build(middle, last, node);
  nodes_[node].left = left;
  nodes_[node].right = right;
  return node;
}

}  // namespace kelpvane
