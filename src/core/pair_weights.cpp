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

// 2^n for n from -1022 to 1023.
double power_of_two(int n) {
  const std::uint64_t bits = static_cast<std::uint64_t>(1023 + n) << 52;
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
    weight *= power_of_two(-step);
    times -= static_cast<std::uint64_t>(step);
    exact -= step;
  }
  for (; times > 0 && weight > 0; --times) weight *= 0.5;
  return weight;
}

}  // namespace

PairWeights::PairWeights(double floor)
    : floor_(floor),
      floor_exact_(floor == 0 ||
                   (floor >= std::ldexp(1.0, -1020) && floor <= std::ldexp(1.0, 700))),
      floor_exponent_(exponent_of(floor)),
      floor_mantissa_(bits_of(floor) & kMantissa),
      scaled_floor_(floor) {}

std::uint64_t PairWeights::key(std::size_t a, std::size_t b) {
  if (a > b) std::swap(a, b);
  return static_cast<std::uint64_t>(a) << 32 | static_cast<std::uint64_t>(b);
}

double PairWeights::weight_of(double stored) const {
  const double s = std::fabs(stored);
  const double weight = s * down_;
  return weight >= DBL_MIN || s == 0 ? weight : halved(s, epoch_ - base_);
}

// The first halving that takes the weight below the floor, counted from
// the base. Far from subnormal numbers halving is exact, so it is the one
// that takes the stored weight's exponent to the floor's with a mantissa
// below the floor's, or below the floor's exponent.
inline std::uint64_t PairWeights::drop_epoch(double stored) const {
  if (!(floor_ > 0)) return kNever;
  if (std::signbit(stored)) return epoch_ + 1;
  if (floor_exact_) {
    const int below = exponent_of(stored) - floor_exponent_;
    const bool lower = (bits_of(stored) & kMantissa) < floor_mantissa_;
    return base_ + static_cast<std::uint64_t>(below + (lower ? 0 : 1));
  }
  std::uint64_t times = 0;
  for (double x = stored; !(x < floor_); x *= 0.5) ++times;
  return base_ + times;
}

void PairWeights::count_live(double stored, int change) {
  live_ += static_cast<std::size_t>(change);
  const std::uint64_t drop = drop_epoch(stored);
  if (drop != kNever) drops_at_[drop % kRing] += static_cast<std::size_t>(change);
}

void PairWeights::store(double& stored, double weight, std::uint64_t k) {
  const bool was_below = std::signbit(stored);
  double s = weight * up_;
  if (!(s <= DBL_MAX)) {
    rebase();
    s = weight;
  }
  if (weight < floor_) {
    stored = -s;
    if (!was_below) below_.push_back(k);
  } else {
    stored = s;
  }
}

void PairWeights::set_scale() {
  const int ahead = static_cast<int>(epoch_ - base_);
  down_ = power_of_two(-ahead);
  up_ = power_of_two(ahead);
  scaled_floor_ = floor_ * up_;
}

void PairWeights::rebase() {
  const std::uint64_t times = epoch_ - base_;
  table_.for_each([&](std::uint64_t, double& stored) {
    stored = std::copysign(halved(std::fabs(stored), times), stored);
  });
  base_ = epoch_;
  set_scale();
}

void PairWeights::reserve(std::size_t count) {
  if (floor_ > 0 && drops_at_.empty()) drops_at_.assign(kRing, 0);
  // Keys stored negated, listed once each: a model without halvings would
  // otherwise list every pair ever below the floor.
  if (below_.size() > table_.size() + 64) {
    below_.erase(std::remove_if(below_.begin(), below_.end(),
                                [&](std::uint64_t k) {
                                  const double* stored = table_.find(k);
                                  return stored == nullptr || !std::signbit(*stored);
                                }),
                 below_.end());
    std::sort(below_.begin(), below_.end());
    below_.erase(std::unique(below_.begin(), below_.end()), below_.end());
  }
  // Pairs that dropped stay until a fifth of the table has, so that probes
  // stay short: then the live ones move to a table sized for them, and each
  // slot's partners are listed anew, within the room they had.
  const std::size_t gone = table_.size() - live_;
  if (gone <= live_ / 4 + 64) {
    table_.reserve(count);
    return;
  }
  OpenTable<double, VacantKey> kept;
  kept.reserve(count - gone);
  table_.for_each([&](std::uint64_t k, double stored) {
    if (!dropped(stored)) kept.insert(k, stored);
  });
  table_ = std::move(kept);
  for (std::vector<std::uint32_t>& list : partners_) list.clear();
  table_.for_each([&](std::uint64_t k, double) {
    partners_[k >> 32].push_back(static_cast<std::uint32_t>(k & 0xffffffffu));
    partners_[k & 0xffffffffu].push_back(static_cast<std::uint32_t>(k >> 32));
  });
}

void PairWeights::reserve_pairs(const std::vector<std::size_t>& slots) {
  const std::size_t n = slots.size();
  if (n < 2) return;
  reserve(table_.size() + n * (n - 1) / 2);
  // A point adds 1 to each pair: a weight then falls below only a floor
  // above 1.
  if (floor_ > 1) below_.reserve(below_.size() + n * (n - 1) / 2);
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

void PairWeights::add_slowly(double& stored, double amount, std::uint64_t k) {
  double weight = amount;
  if (!dropped(stored)) {
    count_live(stored, -1);
    weight += weight_of(stored);
  }
  store(stored, weight, k);
  count_live(stored, 1);
}

void PairWeights::add(std::size_t a, std::size_t b, double amount) {
  reserve(table_.size() + 1);
  const std::uint64_t k = key(a, b);
  if (double* stored = table_.find(k)) {
    // Most pairs a point touches stay live and far from subnormal numbers.
    const double now = *stored * down_;
    const double weight = now + amount;
    const double next = weight * up_;
    if (floor_exact_ && now >= floor_ && now >= DBL_MIN && weight >= floor_ &&
        next <= DBL_MAX) {
      const std::uint64_t before = drop_epoch(*stored), after = drop_epoch(next);
      if (before != after) {
        --drops_at_[before % kRing];
        ++drops_at_[after % kRing];
      }
      *stored = next;
      return;
    }
    add_slowly(*stored, amount, k);
    return;
  }
  const std::size_t top = std::max(a, b);
  if (top >= partners_.size()) partners_.resize(top + 1);
  partners_[a].push_back(static_cast<std::uint32_t>(b));
  partners_[b].push_back(static_cast<std::uint32_t>(a));
  double& stored = table_.insert(k, 0.0);
  store(stored, amount, k);
  count_live(stored, 1);
}

void PairWeights::halve(double times) {
  if (!(times >= 1)) return;
  const std::uint64_t count =
      times < static_cast<double>(kHalvingsToNothing)
          ? static_cast<std::uint64_t>(times)
          : kHalvingsToNothing;
  // Those below the floor drop now; counted to drop at this halving, they
  // show as dropped once stored as they are.
  for (const std::uint64_t k : below_) {
    double* stored = table_.find(k);
    if (stored != nullptr && std::signbit(*stored)) *stored = -*stored;
  }
  below_.clear();
  if (!drops_at_.empty()) {
    for (std::uint64_t i = 1; i <= std::min<std::uint64_t>(count, kRing); ++i) {
      std::size_t& dropping = drops_at_[(epoch_ + i) % kRing];
      live_ -= dropping;
      dropping = 0;
    }
  }
  epoch_ += count;
  if (epoch_ - base_ > kRebase) {
    rebase();
  } else {
    set_scale();
  }
}

void PairWeights::remove_slot(std::size_t slot) {
  if (slot >= partners_.size()) return;
  for (std::uint32_t partner : partners_[slot]) {
    const std::uint64_t k = key(slot, partner);
    const double stored = *table_.find(k);
    if (!dropped(stored)) count_live(stored, -1);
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
