// Adding and halving relation weights.
#include "pair_weights.h"

#include <utility>

namespace kelpvane {

std::uint64_t PairWeights::key(std::size_t a, std::size_t b) {
  if (a > b) std::swap(a, b);
  return static_cast<std::uint64_t>(a) << 32 | static_cast<std::uint64_t>(b);
}

void PairWeights::reserve_pairs(const std::vector<std::size_t>& slots) {
  const std::size_t n = slots.size();
  if (n >= 2) reserve_more(n * (n - 1) / 2);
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
  table_.insert(k, amount);
}

void PairWeights::halve(double floor) {
  table_.erase_if([floor](std::uint64_t, double& weight) {
    weight *= 0.5;
    return weight < floor;
  });
}

}  // namespace kelpvane
