// Brute force: every search measures every present slot.
#include "center_tree.h"

namespace kelpvane {

// Presence flags per slot are the only state kept here; coordinates are read from the caller's
// vector during each search, so that vector must outlive the tree.
CenterTree::CenterTree(const std::vector<double>& positions,
                       std::size_t dimension)
    : positions_(positions), dimension_(dimension) {}

void CenterTree::insert(std::size_t slot) {
  // Skipped slots are filled with 0: inserting slot 5 first leaves 0 to 4 absent.
  if (slot >= present_.size()) present_.resize(slot + 1, 0);
  present_[slot] = 1;
  ++count_;
}

// Nothing to update, since search() reads the new position directly.
void CenterTree::move(std::size_t, const double*) {}

// The slot must be present, as neither its range nor its flag is checked.
void CenterTree::remove(std::size_t slot) {
  present_[slot] = 0;
  --count_;
}

void CenterTree::clear() {
  present_.clear();
  count_ = 0;
}

void CenterTree::search(const double* query, double radius2,
                        std::vector<std::size_t>& found) const {
  for (std::size_t slot = 0; slot < present_.size(); ++slot) {
    // Testing the flag first keeps absent slots' coordinates unread.
    if (present_[slot] &&
        squared_distance(&positions_[slot * dimension_], query, dimension_) <
            radius2) {
      found.push_back(slot);
    }
  }
}

}  // namespace kelpvane
