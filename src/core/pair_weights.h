// The relation weights of the stream model: one weight per unordered pair of
// center slots. Plain C++: no R in here.
#ifndef KELPVANE_PAIR_WEIGHTS_H
#define KELPVANE_PAIR_WEIGHTS_H

#include "open_table.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelpvane {

// The weight of every unordered pair of live centers seen together, keyed by
// their slots, in one open addressing table, so that the many updates a
// point makes cost a probe or two each and no allocation. Centers are
// removed in batches, by one walk of the table; a byte per slot counts its
// pairs, so that the walk is skipped when none of them has any.
class PairWeights {
 public:
  void add(std::size_t a, std::size_t b, double amount);
  // Makes room for every pair of `slots` to be new, so that adding them
  // allocates nothing.
  void reserve_pairs(const std::vector<std::size_t>& slots);
  // Makes room for `pairs` new pairs.
  void reserve_more(std::size_t pairs);
  // Halves every weight and drops those below `floor`, and, in the same
  // walk, every pair with a slot for which `removed(slot)` is true.
  template <typename Removed>
  void halve(double floor, Removed removed) {
    table_.erase_if([&](std::uint64_t key, double& weight) {
      const std::size_t a = key >> 32, b = key & 0xffffffffu;
      if (!removed(a) && !removed(b)) {
        weight *= 0.5;
        if (!(weight < floor)) return false;
      }
      uncount(a, b);
      return true;
    });
    forget(removed);
  }
  void halve(double floor) {
    halve(floor, [](std::size_t) { return false; });
  }
  bool has_pairs(std::size_t slot) const {
    return slot < pairs_of_.size() && pairs_of_[slot] != 0;
  }
  // Drops every pair with a slot for which `removed(slot)` is true.
  template <typename Removed>
  void remove_slots(Removed removed) {
    table_.erase_if([&](std::uint64_t key, double) {
      const std::size_t a = key >> 32, b = key & 0xffffffffu;
      if (!removed(a) && !removed(b)) return false;
      uncount(a, b);
      return true;
    });
    forget(removed);
  }

  std::size_t size() const { return table_.size(); }
  // Visits every pair once, in no particular order.
  template <typename Visit>
  void for_each(Visit visit) const {
    table_.for_each([&](std::uint64_t key, double weight) {
      visit(static_cast<std::size_t>(key >> 32),
            static_cast<std::size_t>(key & 0xffffffffu), weight);
    });
  }

 private:
  static std::uint64_t key(std::size_t a, std::size_t b);
  // Room for counting the pairs of slots up to `top`.
  void reserve_slot(std::size_t top);
  void count(std::size_t a, std::size_t b);
  void uncount(std::size_t a, std::size_t b);
  // Clears the counts of removed slots, which a count at the top outlives.
  template <typename Removed>
  void forget(Removed removed) {
    for (std::size_t slot = 0; slot < pairs_of_.size(); ++slot) {
      if (removed(slot)) pairs_of_[slot] = 0;
    }
  }

  // Keyed by the two slots, the smaller first; no pair has the vacant key,
  // whose slots would be equal.
  OpenTable<double, VacantKey> table_;
  // By slot, its pairs; a count that reaches the top stays there, as a
  // slot that may have pairs, until the slot is removed.
  std::vector<std::uint8_t> pairs_of_;
};

}  // namespace kelpvane

#endif
