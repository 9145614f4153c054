// Exact radius search over the positions of a model's centers, which are
// inserted, moved and removed one at a time. Plain C++: no R in here.
#ifndef KELPVANE_CENTER_TREE_H
#define KELPVANE_CENTER_TREE_H

#include <cstddef>
#include <vector>

namespace kelpvane {

class CenterTree {
 public:
  // `positions` holds `dimension` coordinates per slot, slot after slot. It
  // belongs to the caller, who writes a slot's position before insert() and
  // move(), keeps it readable until remove() returns, and may grow the
  // vector at any time: the tree only ever reads positions[slot * d + j].
  CenterTree(const std::vector<double>& positions, std::size_t dimension);

  void insert(std::size_t slot);
  // The slot's new position is in `positions`; `old_position` is its last.
  void move(std::size_t slot, const double* old_position);
  void remove(std::size_t slot);
  void clear();

  // Appends to `found`, in no particular order, every slot whose squared
  // distance to `query` is below `radius2`. The squared distance is the sum
  // over j = 0, ..., d - 1, in that order, of (position[j] - query[j])^2, so
  // that it equals the same sum computed anywhere else bit for bit.
  void search(const double* query, double radius2,
              std::vector<std::size_t>& found) const;

  std::size_t size() const { return count_; }

 private:
  const std::vector<double>& positions_;
  std::size_t dimension_;
  std::size_t count_ = 0;
  std::vector<char> present_;
};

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

}  // namespace kelpvane

#endif
