// Adding, halving and removing relation weights.
#include "pair_weights.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace kelpvane {

namespace {

constexpr std::uint64_t kMantissa = (std::uint64_t{1} << 52) - 1;
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

std::uint64_t bits_of(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// The biased exponent of a non-negative double: 0 for zero and subnormal
// numbers, 1 for DBL_MIN.
int exponent_of(double x) { return static_cast<int>(bits_of(x) >> 52); }

// 2^-n for n from 0 to 1022.
double power_of_half(int n) {
  const std::uint64_t bits = static_cast<std::uint64_t>(1023 - n) << 52;
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// A weight halved `times` times, each halving rounded as on its own: a power
// of two scales exactly while the result stays normal, and below that, where
// every halving may round, the few left until zero go one at a time.
double halved(double weight, std::uint64_t times) {
  int exact = std::max(0, exponent_of(weight) - 1);
  while (times > 0 && exact > 0) {
    const int step = static_cast<int>(std::min<std::uint64_t>(
        times, static_cast<std::uint64_t>(std::min(exact, 1022))));
    weight *= power_of_half(step);
    times -= static_cast<std::uint64_t>(step);
    exact -= step;
  }
  for (; times > 0 && weight > 0; --times) weight *= 0.5;
  return weight;
}

}  // namespace

PairWeights::PairWeights(double floor)
    : floor_(floor),
      floor_exact_(floor >= std::ldexp(1.0, -1020) && floor <= DBL_MAX),
      floor_exponent_(exponent_of(floor)),
      floor_mantissa_(bits_of(floor) & kMantissa) {}

std::uint64_t PairWeights::key(std::size_t a, std::size_t b) {
  if (a > b) std::swap(a, b);
  return static_cast<std::uint64_t>(a) << 32 | static_cast<std::uint64_t>(b);
}

double PairWeights::current(const Pair& pair) const {
  return pair.epoch == epoch_ ? pair.weight : halved(pair.weight, epoch_ - pair.epoch);
}

// The first halving that takes the weight below the floor. Far from
// subnormal numbers halving is exact, so it is the one that takes the
// weight's exponent to the floor's with a mantissa below the floor's, or
// below the floor's exponent.
std::uint64_t PairWeights::drop_epoch(const Pair& pair) const {
  if (!(floor_ > 0)) return kNever;
  const double w = pair.weight;
  if (!(w >= floor_)) return pair.epoch + 1;
  if (floor_exact_) {
    const int below = exponent_of(w) - floor_exponent_;
    const bool lower = (bits_of(w) & kMantissa) < floor_mantissa_;
    return pair.epoch + static_cast<std::uint64_t>(below + (lower ? 0 : 1));
  }
  std::uint64_t times = 0;
  for (double x = w; !(x < floor_); x *= 0.5) ++times;
  return pair.epoch + times;
}

void PairWeights::count_live(const Pair& pair, int change) {
  live_ += static_cast<std::size_t>(change);
  const std::uint64_t drop = drop_epoch(pair);
  if (drop != kNever) drops_at_[drop % kRing] += static_cast<std::size_t>(change);
}

void PairWeights::reserve(std::size_t count) {
  if (floor_ > 0 && drops_at_.empty()) drops_at_.assign(kRing, 0);
  if (table_.capacity_for(count) == table_.capacity()) return;
  const std::size_t gone = table_.size() - live_;
  if (gone == 0 || gone < table_.size() / 4) {
    table_.reserve(count);
    return;
  }
  // The live pairs move to a table sized for them; each slot's partners are
  // listed anew, within the room they had.
  OpenTable<Pair, VacantKey> kept;
  kept.reserve(count - gone);
  table_.for_each([&](std::uint64_t k, const Pair& pair) {
    if (!dropped(pair)) kept.insert(k, pair);
  });
  table_ = std::move(kept);
  for (std::vector<std::uint32_t>& list : partners_) list.clear();
  table_.for_each([&](std::uint64_t k, const Pair&) {
    partners_[k >> 32].push_back(static_cast<std::uint32_t>(k & 0xffffffffu));
    partners_[k & 0xffffffffu].push_back(static_cast<std::uint32_t>(k >> 32));
  });
}

void PairWeights::reserve_pairs(const std::vector<std::size_t>& slots) {
  const std::size_t n = slots.size();
  if (n < 2) return;
  reserve(table_.size() + n * (n - 1) / 2);
  const std::size_t top = *std::max_element(slots.begin(), slots.end());
  if (top >= partners_.size()) partners_.resize(top + 1);
  for (const std::size_t slot : slots) {
    std::vector<std::uint32_t>& list = partners_[slot];
    if (list.size() + n - 1 > list.capacity()) {
      list.reserve(std::max(list.size() + n - 1, 2 * list.capacity()));
    }
  }
}

void PairWeights::reserve_degrees(const std::vector<std::size_t>& degree,
                                  std::size_t pairs) {
  reserve(table_.size() + pairs);
  if (degree.size() > partners_.size()) partners_.resize(degree.size());
  for (std::size_t slot = 0; slot < degree.size(); ++slot) {
    partners_[slot].reserve(partners_[slot].size() + degree[slot]);
  }
}

void PairWeights::add(std::size_t a, std::size_t b, double amount) {
  reserve(table_.size() + 1);
  const std::uint64_t k = key(a, b);
  if (Pair* pair = table_.find(k)) {
    if (pair->epoch == epoch_) {
      // Live and up to date, as most pairs a point touches are.
      const std::uint64_t before = drop_epoch(*pair);
      pair->weight += amount;
      const std::uint64_t after = drop_epoch(*pair);
      if (before != after) {
        --drops_at_[before % kRing];
        ++drops_at_[after % kRing];
      }
      return;
    }
    if (dropped(*pair)) {
      *pair = Pair{amount, epoch_};
    } else {
      count_live(*pair, -1);
      *pair = Pair{current(*pair) + amount, epoch_};
    }
    count_live(*pair, 1);
    return;
  }
  const std::size_t top = std::max(a, b);
  if (top >= partners_.size()) partners_.resize(top + 1);
  partners_[a].push_back(static_cast<std::uint32_t>(b));
  partners_[b].push_back(static_cast<std::uint32_t>(a));
  count_live(table_.insert(k, Pair{amount, epoch_}), 1);
}

void PairWeights::halve(double times) {
  if (!(times >= 1)) return;
  const std::uint64_t count =
      times < static_cast<double>(kHalvingsToNothing)
          ? static_cast<std::uint64_t>(times)
          : kHalvingsToNothing;
  if (!drops_at_.empty()) {
    for (std::uint64_t i = 1; i <= std::min<std::uint64_t>(count, kRing); ++i) {
      std::size_t& dropping = drops_at_[(epoch_ + i) % kRing];
      live_ -= dropping;
      dropping = 0;
    }
  }
  epoch_ += count;
}

void PairWeights::remove_slot(std::size_t slot) {
  if (slot >= partners_.size()) return;
  for (std::uint32_t partner : partners_[slot]) {
    const std::uint64_t k = key(slot, partner);
    const Pair& pair = *table_.find(k);
    if (!dropped(pair)) count_live(pair, -1);
    table_.erase(k);
    unlink(partner, slot);
  }
  partners_[slot].clear();
}

void PairWeights::unlink(std::size_t slot, std::size_t partner) {
  std::vector<std::uint32_t>& list = partners_[slot];
  auto it = std::find(list.begin(), list.end(), partner);
  *it = list.back();
  list.pop_back();
}

}  // namespace kelpvane
