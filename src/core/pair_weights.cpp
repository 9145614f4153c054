// Adding and halving relation weights.
#include "pair_weights.h"

#include <algorithm>
#include <utility>

namespace kelpvane {

std::uint64_t PairWeights::key(std::size_t a, std::size_t b) {
  if (a > b) std::swap(a, b);
  return static_cast<std::uint64_t>(a) << 32 | static_cast<std::uint64_t>(b);
}

void PairWeights::reserve_slot(std::size_t top) {
  if (top >= pairs_of_.size()) pairs_of_.resize(top + 1, 0);
}

void PairWeights::count(std::size_t a, std::size_t b) {
  for (const std::size_t slot : {a, b}) {
    if (pairs_of_[slot] != UINT8_MAX) ++pairs_of_[slot];
  }
}

void PairWeights::uncount(std::size_t a, std::size_t b) {
  for (const std::size_t slot : {a, b}) {
    if (pairs_of_[slot] != UINT8_MAX) --pairs_of_[slot];
  }
}

void PairWeights::reserve_pairs(const std::vector<std::size_t>& slots) {
  const std::size_t n = slots.size();
  if (n < 2) return;
  reserve_slot(*std::max_element(slots.begin(), slots.end()));
  reserve_more(n * (n - 1) / 2);
}

void PairWeights::reserve_more(std::size_t pairs) {
  table_.reserve(table_.size() + pairs);
}

// Room is made before the lookup, as for a new pair, so that the table
// grows at the same sizes whatever pairs are new, and so keeps one layout.
void PairWeights::add(std::size_t a, std::size_t b, double amount) {
  table_.reserve(table_.size() + 1);
  const std::uint64_t k = key(a, b);
  if (double* weight = table_.find(k)) {
    *weight += amount;
    return;
  }
  reserve_slot(std::max(a, b));
  count(a, b);
  table_.insert(k, amount);
}

}  // namespace kelpvane
