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
// point makes cost a probe or two each and no allocation. Nothing else is
// kept per slot: centers are removed in batches, by one walk of the table.
class PairWeights {
 public:
  void add(std::size_t a, std::size_t b, double amount);
  // Makes room for every pair of `slots` to be new, so that adding them
  // allocates nothing.
  void reserve_pairs(const std::vector<std::size_t>& slots);
  // Makes room for `pairs` new pairs.
  void reserve_more(std::size_t pairs);
  // Halves every weight and drops those below `floor`.
  void halve(double floor);
  // Drops every pair with a slot for which `removed(slot)` is true.
  template <typename Removed>
  void remove_slots(Removed removed) {
    table_.erase_if([&](std::uint64_t key, double) {
      return removed(static_cast<std::size_t>(key >> 32)) ||
             removed(static_cast<std::size_t>(key & 0xffffffffu));
    });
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

  // Keyed by the two slots, the smaller first; no pair has the vacant key,
  // whose slots would be equal.
  OpenTable<double, VacantKey> table_;
};

}  // namespace kelpvane

#endif
