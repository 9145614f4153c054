// The relation weights of the stream model: one weight per unordered pair of
// center slots. Plain C++: no R in here.
#ifndef KELPVANE_PAIR_WEIGHTS_H
#define KELPVANE_PAIR_WEIGHTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelpvane {

// The weight of every unordered pair of live centers seen together, keyed by
// their slots, with each slot's partners beside it so that removing a
// center touches only its own relations. The weights live in one open
// addressing table (linear probing, at most half full), so that the many
// updates a point makes cost a probe or two each and no allocation.
class PairWeights {
 public:
  void add(std::size_t a, std::size_t b, double amount);
  // Makes room for every pair of `slots` to be new, so that adding them,
  // and halving after, allocate nothing.
  void reserve_pairs(const std::vector<std::size_t>& slots);
  // Halves every weight and drops those below `floor`.
  void halve(double floor);
  void remove_slot(std::size_t slot);

  std::size_t size() const { return size_; }
  // Visits every pair once, in no particular order.
  template <typename Visit>
  void for_each(Visit visit) const {
    for (const Entry& entry : table_) {
      if (entry.key == empty) continue;
      visit(static_cast<std::size_t>(entry.key >> 32),
            static_cast<std::size_t>(entry.key & 0xffffffffu), entry.weight);
    }
  }

 private:
  struct Entry {
    std::uint64_t key;
    double weight;
  };
  // No pair has this key: its slots would be equal.
  static constexpr std::uint64_t empty = ~std::uint64_t{0};

  static std::uint64_t key(std::size_t a, std::size_t b);
  std::size_t home(std::uint64_t key) const;
  // The entry holding `key`, or the empty one where it would go.
  std::size_t find(std::uint64_t key) const;
  void grow();
  void erase(std::uint64_t key);
  void unlink(std::size_t slot, std::size_t partner);

  std::vector<Entry> table_;  // size a power of two, or 0
  std::size_t size_ = 0;
  int shift_ = 64;  // 64 - log2 of the table's size
  std::vector<std::vector<std::uint32_t>> partners_;  // by slot
  std::vector<std::uint64_t> dropped_;  // scratch of halve()
};

}  // namespace kelpvane

#endif
