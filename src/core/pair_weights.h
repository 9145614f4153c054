// The relation weights of the stream model: one weight per unordered pair of
// center slots. Plain C++: no R in here.
#ifndef KELPVANE_PAIR_WEIGHTS_H
#define KELPVANE_PAIR_WEIGHTS_H

#include "open_table.h"

#include <cmath>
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
// halving only counts: the table keeps each weight as it was some halvings
// ago (the base), doubled back by a power of two, so that reading it halves
// it the rest of the way with the very value that halving it each time gives.
// Every so many halvings the stored weights move to a new base. A weight
// below the floor when touched is dropped at the next halving: it is stored
// negated until then. The number of pairs is kept by the halving at which
// each would drop; a dropped pair touched again starts anew in its place,
// and the others leave the table together once they are many.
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
    table_.for_each([&](std::uint64_t key, double stored) {
      if (dropped(stored)) return;
      visit(static_cast<std::size_t>(key >> 32),
            static_cast<std::size_t>(key & 0xffffffffu), weight_of(stored));
    });
  }

 private:
  // Halvings beyond which every finite weight is zero or dropped: from the
  // largest double to below the smallest subnormal takes 2,099.
  static constexpr std::uint64_t kHalvingsToNothing = 2200;
  // The halvings at which pairs drop are counted in a ring of this many,
  // more than a weight can take to drop.
  static constexpr std::size_t kRing = 4096;
  // Halvings after which the stored weights move to a new base.
  static constexpr std::uint64_t kRebase = 256;

  static std::uint64_t key(std::size_t a, std::size_t b);
  // The weight as of now of a stored value.
  double weight_of(double stored) const;
  bool dropped(double stored) const {
    return !std::signbit(stored) &&
           (floor_exact_ ? stored < scaled_floor_ : weight_of(stored) < floor_);
  }
  // The halving at which a live pair drops, or none with no floor.
  inline std::uint64_t drop_epoch(double stored) const;
  void count_live(double stored, int change);
  // Adds to a pair in the table that may have dropped, be below the floor
  // or have a weight near the ends of the doubles.
  void add_slowly(double& stored, double amount, std::uint64_t k);
  // Stores `weight` for `k`, moving every weight to a new base first when
  // the old one would overflow it.
  void store(double& stored, double weight, std::uint64_t k);
  void rebase();
  void set_scale();
  // Room for `count` pairs, or, when memory runs out, all as it was.
  void reserve(std::size_t count);
  void unlink(std::size_t slot, std::size_t partner);

  double floor_;
  bool floor_exact_;  // none, or far enough from subnormal and huge numbers
                      // that stored weights compare with it exactly
  int floor_exponent_;
  std::uint64_t floor_mantissa_;
  std::uint64_t epoch_ = 0;  // halvings so far
  std::uint64_t base_ = 0;   // the halving stored weights are as of
  double down_ = 1;          // 2^-(epoch_ - base_)
  double up_ = 1;            // 2^(epoch_ - base_)
  double scaled_floor_;      // floor_ * up_
  std::size_t live_ = 0;
  std::vector<std::size_t> drops_at_;  // by drop epoch modulo kRing
  std::vector<std::uint64_t> below_;   // keys stored negated
  // Keyed by the two slots, the smaller first; no pair has the vacant key,
  // whose slots would be equal.
  OpenTable<double, VacantKey> table_;
  std::vector<std::vector<std::uint32_t>> partners_;  // by slot
};

}  // namespace kelpvane

#endif
