// Exact radius search over the positions of a model's centers, which are
// inserted, moved and removed one at a time. Plain C++: no R in here.
#ifndef KELPVANE_CENTER_TREE_H
#define KELPVANE_CENTER_TREE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelpvane {

class CenterTree {
 public:
  // The tree keeps the positions of its slots itself, in its leaves: the
  // only copy a model holds, read back through position().
  explicit CenterTree(std::size_t dimension);

  // `point` holds the slot's `dimension` coordinates.
  void insert(std::size_t slot, const double* point);
  // Makes room for inserting `slot` at `point`, so that insert() then
  // allocates nothing. Only rebuilds allocate outside this; a rebuild that
  // runs out of memory is given up, leaving the tree exact, so that
  // insert(), move() and remove() do not throw after it.
  void reserve_insert(std::size_t slot, const double* point);
  // Inserts many slots at once by building the tree anew over them and the
  // present ones: much cheaper than inserting them one at a time. The
  // position of slot s is at positions + s * dimension.
  void insert_all(const std::vector<std::size_t>& slots,
                  const double* positions);
  void move(std::size_t slot, const double* point);
  void remove(std::size_t slot);
  void clear();

  // Copies the position of a present slot into `point`.
  void position(std::size_t slot, double* point) const {
    const double* lane = lane_of_slot(slot);
    for (std::size_t j = 0; j < dimension_; ++j) point[j] = lane[j * lanes_];
  }

  // Appends to `found`, in no particular order, every slot whose squared
  // distance to `query` is below `radius2`. The squared distance is the sum
  // over j = 0, ..., d - 1, in that order, of (position[j] - query[j])^2, so
  // that it equals the same sum computed anywhere else bit for bit.
  void search(const double* query, double radius2,
              std::vector<std::size_t>& found) const;

  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  // The `count` slots nearest `query` whose squared distance is below
  // `bound2` (which may be infinite) among those `allowed` marks (a byte per
  // slot; all when null), nearest first, ties to the lower `tie` (a value
  // per slot). The bound shrinks to the count-th nearest found so far, so a
  // search visits only the boxes that could hold a nearer slot. Distances
  // are those of search().
  struct Near {
    double distance2;
    std::uint64_t tie;
    std::size_t slot;
  };
  void nearest(const double* query, std::size_t count, double bound2,
               const char* allowed, const std::uint64_t* tie,
               std::vector<Near>& found) const;

  // nearest() of every slot that `allowed` marks, among the others it
  // marks: for the slot with row[slot] == r (r < rows, one row per marked
  // slot), the `count` marked slots nearest it other than itself whose
  // squared distance is below `bound2`, nearest first, ties to the lower
  // `tie`, in found[r * count], ..., found[r * count + sizes[r] - 1]. The
  // lists are those nearest() gives slot by slot (less the slot itself),
  // found leaf by leaf: first within each leaf, then in one walk over pairs
  // of subtrees, down to the pairs of leaves whose hulls of marked slots
  // lie within what the lists of either admit, each measured once for the
  // slots of both.
  void nearest_among(std::size_t count, double bound2, const char* allowed,
                     const std::uint64_t* tie, const std::size_t* row,
                     std::size_t rows, std::vector<Near>& found,
                     std::vector<std::size_t>& sizes) const;

  std::size_t size() const { return count_; }
  // Appends the present slots leaf by leaf, so that slots near each other
  // in space come near each other in `slots`.
  void slots_in_order(std::vector<std::size_t>& slots) const {
    collect_slots(root_, slots);
  }

 private:
  // Slots and nodes are numbered in 32 bits, as leaves and the place of
  // each slot are many: fewer than `absent` of each.
  using Index = std::uint32_t;
  static constexpr Index absent = static_cast<Index>(-1);
  // Where a slot is: its leaf (absent when not in the tree) and its index
  // in the leaf's slots.
  struct Place {
    Index leaf = absent;
    Index index = 0;
  };
  // Throws std::length_error for a slot the tree cannot number.
  static void check_slot(std::size_t slot);

  // A binary tree over the present slots. Leaves hold up to a few dozen
  // slots; every node has a bounding box of its slots that may be looser
  // than their hull (moves only ever extend boxes) but always contains them
  // and its children's boxes, so a search prunes by box and then measures
  // every slot it keeps exactly. A subtree is rebuilt when one child holds
  // most of its slots, or when the box extensions since its last rebuild
  // (and, at leaves and the root, the removals) outnumber its slots, which
  // keeps every operation O(log n) amortised with no rebuild of the whole
  // tree per insertion.
  struct Node {
    std::size_t parent = none;
    std::size_t left = none;  // none for a leaf
    std::size_t right = none;
    std::size_t split_dimension = 0;
    double split_value = 0;
    std::size_t size = 0;   // slots in the subtree
    std::size_t churn = 0;  // what has loosened its box since built
    std::vector<Index> slots;  // leaves only
    // Their positions in blocks of lanes_ slots, coordinate by
    // coordinate within a block (lanes_ values of coordinate 0, then of 1,
    // ...), so that a search in many dimensions measures a block's slots
    // side by side; in few, a block is one slot. Lanes past the last slot
    // hold infinity.
    std::vector<double> coordinates;
  };
  std::size_t block_size() const { return lanes_ * dimension_; }
  // Where the i-th slot's first coordinate is in a leaf's blocks.
  std::size_t lane_of(std::size_t i) const {
    return (i >> lane_shift_) * block_size() + (i & (lanes_ - 1));
  }
  // Writes `point`, whose coordinates lie `stride` apart, into the lane of
  // the leaf's i-th slot.
  void put_coordinates(Node& leaf, std::size_t i, const double* point,
                       std::size_t stride = 1);
  // Where a present slot's first coordinate is; the others follow lanes_
  // apart.
  const double* lane_of_slot(std::size_t slot) const {
    const Place& place = place_of_[slot];
    return nodes_[place.leaf].coordinates.data() + lane_of(place.index);
  }
  // Where build() reads a slot's coordinates, `*stride` apart: in its leaf,
  // or for a slot insert_all() adds, in the positions it was given.
  const double* source_of(std::size_t slot, std::size_t* stride) const;
  double* lower(std::size_t node) {
    return boxes_.data() + node * 2 * dimension_;
  }
  double* upper(std::size_t node) { return lower(node) + dimension_; }
  const double* lower(std::size_t node) const {
    return boxes_.data() + node * 2 * dimension_;
  }
  const double* upper(std::size_t node) const {
    return lower(node) + dimension_;
  }

  // One child holds most of the subtree's slots, a leaf holds too many, or
  // its churn outnumbers its slots.
  bool needs_rebuild(std::size_t node) const;
  template <std::size_t fixed>
  double box_bound(std::size_t node, const double* query, double limit) const;
  template <std::size_t fixed>
  bool reaches_box(std::size_t child, std::size_t split, const double* query,
                   double limit) const;
  // Extends the node's box to cover `point`; false when it already did.
  bool extend_box(std::size_t node, const double* point);
  template <std::size_t fixed>
  void search_node(std::size_t node, const double* query, double radius2,
                   double limit, std::vector<std::size_t>& found) const;
  struct NearestSearch;
  template <std::size_t fixed>
  void nearest_node(std::size_t node, NearestSearch& search) const;
  struct AmongSearch;
  template <std::size_t fixed>
  void nearest_among_leaves(AmongSearch& search) const;
  template <std::size_t fixed>
  void nearest_within_leaf(std::size_t leaf, AmongSearch& search) const;
  void admitted(std::size_t leaf, AmongSearch& search) const;
  template <std::size_t fixed>
  void among_nodes(std::size_t a, std::size_t b, AmongSearch& search) const;
  template <std::size_t fixed>
  double gap(std::size_t a, std::size_t b, AmongSearch& search, double limit) const;
  template <std::size_t fixed>
  bool within_reach(std::size_t a, std::size_t b, AmongSearch& search) const;
  template <std::size_t fixed>
  void among_pair(std::size_t leaf, std::size_t other, AmongSearch& search) const;
  bool marked_hull(std::size_t node, AmongSearch& search) const;
  // Adds a slot at `point` (coordinates `stride` apart) to a leaf.
  void add_to_leaf(std::size_t leaf, std::size_t slot, const double* point,
                   std::size_t stride);
  // Makes room in a leaf for one more slot, a few slots at a time: leaves
  // are many and small, so doubling would leave much of them empty.
  void grow_leaf(Node& leaf);
  std::size_t leaf_for(const double* point) const;
  void try_rebuild(std::size_t node);
  // Records again where the slots of the subtree at `node` are.
  void relocate_slots(std::size_t node);

  std::size_t new_node();
  void free_subtree(std::size_t node);
  void collect_slots(std::size_t node, std::vector<std::size_t>& slots) const;
  void rebuild(std::size_t node);
  std::size_t build(std::size_t* first, std::size_t* last,
                    std::size_t parent);

  std::size_t dimension_;
  std::size_t leaf_capacity_;
  std::size_t lanes_;  // 1 or kLanes, a power of two
  int lane_shift_;     // its log2
  std::size_t count_ = 0;
  std::vector<Node> nodes_;
  std::vector<double> boxes_;  // per node: d lower bounds, then d upper
  std::vector<std::size_t> free_nodes_;
  std::size_t reused_ = 0;  // free nodes taken by the build under way
  std::size_t root_ = none;
  std::vector<Place> place_of_;        // per slot
  std::vector<std::size_t> scratch_;   // slots of a subtree being rebuilt
  std::vector<double> padding_;        // what lanes past the last slot hold
  const double* incoming_ = nullptr;   // insert_all()'s positions, meanwhile
  struct SplitKey {
    double value;  // the slot's coordinate in the dimension split
    std::size_t slot;
  };
  std::vector<SplitKey> split_keys_;  // of the node being split in build()
};

// Makes room for `more` elements in `v` the way push_back() would, so that
// adding them then allocates nothing.
template <typename T>
void grow_capacity(std::vector<T>& v, std::size_t more) {
  if (v.size() + more > v.capacity()) {
    v.reserve(std::max(v.size() + more, 2 * v.capacity()));
  }
}

// The same, growing by a quarter rather than doubling: for the vectors a
// model keeps per center or per node, the largest it holds for its life.
template <typename T>
void grow_sparingly(std::vector<T>& v, std::size_t more) {
  if (v.size() + more > v.capacity()) {
    v.reserve(std::max(v.size() + more, v.capacity() + v.capacity() / 4 + 16));
  }
}

// The squared distance that search() uses.
inline double squared_distance(const double* a, const double* b,
                               std::size_t dimension) {
  double sum = 0;
  for (std::size_t j = 0; j < dimension; ++j) {
    const double gap = a[j] - b[j];
    sum += gap * gap;
  }
  return sum;
}

// Whether squared_distance(a, b, dimension) < bound2, stopping once the sum
// reaches it (adding squares never makes it smaller), tested every fourth
// term: in few dimensions a test would cost more than the terms it saves.
inline bool closer_than(const double* a, const double* b,
                        std::size_t dimension, double bound2) {
  double sum = 0;
  for (std::size_t j = 0; j < dimension; ++j) {
    const double gap = a[j] - b[j];
    sum += gap * gap;
    if (j % 4 == 3 && !(sum < bound2)) return false;
  }
  return sum < bound2;
}

}  // namespace kelpvane

#endif
