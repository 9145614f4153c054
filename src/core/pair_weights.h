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
// their slots, with each slot's partners beside it so that removing a
// center touches only its own relations. The weights live in one open
// addressing table, so that the many updates a point makes cost a probe or
// two each and no allocation.
//
// Every halving of all weights drops those that fall below the floor. A
// halving only counts: each pair keeps the number of halvings it has seen
// and catches up on the others when it is next read or touched, with the
// very values that halving it each time would give. A pair is dropped at
// the halving that takes it below the floor, so the number of pairs is kept
// by the halving at which each would drop. A dropped pair that is touched
// again starts anew in its place; the others leave the table when they would
// make it grow.
class PairWeights {
 public:
  explicit PairWeights(double floor);

  void add(std::size_t a, std::size_t b, double amount);
  // Makes room for every pair of `slots` to be new, so that adding them,
  // and halving after, allocate nothing.
  void reserve_pairs(const std::vector<std::size_t>& slots);
  // Makes room for `pairs` new pairs, among which slot s has `degree[s]`
  // partners, so that adding them allocates nothing.
  void reserve_degrees(const std::vector<std::size_t>& degree, std::size_t pairs);
  // Halves every weight `times` times, dropping those below the floor.
  void halve(double times);
  void remove_slot(std::size_t slot);

  std::size_t size() const { return live_; }
  // Visits every pair once with its weight, in no particular order.
  template <typename Visit>
  void for_each(Visit visit) const {
    table_.for_each([&](std::uint64_t key, const Pair& pair) {
      if (dropped(pair)) return;
      visit(static_cast<std::size_t>(key >> 32),
            static_cast<std::size_t>(key & 0xffffffffu), current(pair));
    });
  }

 private:
  struct Pair {
    double weight;         // as of halving `epoch`
    std::uint64_t epoch;
  };
  // Halvings beyond which every finite weight is zero or dropped: from the
  // largest double to below the smallest subnormal takes 2,099.
  static constexpr std::uint64_t kHalvingsToNothing = 2200;
  // The halvings at which pairs drop are counted in a ring of this many,
  // more than a weight can take to drop.
  static constexpr std::size_t kRing = 4096;

  static std::uint64_t key(std::size_t a, std::size_t b);
  // `pair`'s weight as of now.
  double current(const Pair& pair) const;
  // The halving at which `pair` drops, or none with no floor.
  std::uint64_t drop_epoch(const Pair& pair) const;
  bool dropped(const Pair& pair) const { return drop_epoch(pair) <= epoch_; }
  void count_live(const Pair& pair, int change);
  // Room for `count` pairs, or, when memory runs out, all as it was. Pairs
  // already dropped leave first when they would make the table grow.
  void reserve(std::size_t count);
  void unlink(std::size_t slot, std::size_t partner);

  double floor_;
  bool floor_exact_;  // the floor is so far from subnormal numbers that a
                      // weight's exponent tells when it drops
  int floor_exponent_;
  std::uint64_t floor_mantissa_;
  std::uint64_t epoch_ = 0;  // halvings so far
  std::size_t live_ = 0;
  std::vector<std::size_t> drops_at_;  // by drop epoch modulo kRing
  // Keyed by the two slots, the smaller first; no pair has the vacant key,
  // whose slots would be equal.
  OpenTable<Pair, VacantKey> table_;
  std::vector<std::vector<std::uint32_t>> partners_;  // by slot
};

}  // namespace kelpvane

#endif
