// Adding, halving and removing relation weights.
#include "pair_weights.h"

#include <algorithm>
#include <utility>

namespace kelpvane {

std::uint64_t PairWeights::key(std::size_t a, std::size_t b) {
  if (a > b) std::swap(a, b);
  return static_cast<std::uint64_t>(a) << 32 | static_cast<std::uint64_t>(b);
}

void PairWeights::add(std::size_t a, std::size_t b, double amount) {
  auto inserted = weights_.emplace(key(a, b), amount);
  if (!inserted.second) {
    inserted.first->second += amount;
    return;
  }
  const std::size_t top = std::max(a, b);
  if (top >= partners_.size()) partners_.resize(top + 1);
  partners_[a].push_back(static_cast<std::uint32_t>(b));
  partners_[b].push_back(static_cast<std::uint32_t>(a));
}

void PairWeights::halve(double floor) {
  for (auto it = weights_.begin(); it != weights_.end();) {
    it->second *= 0.5;
    if (it->second < floor) {
      const std::size_t a = it->first >> 32, b = it->first & 0xffffffffu;
      unlink(a, b);
      unlink(b, a);
      it = weights_.erase(it);
    } else {
      ++it;
    }
  }
}

void PairWeights::remove_slot(std::size_t slot) {
  if (slot >= partners_.size()) return;
  for (std::uint32_t partner : partners_[slot]) {
    weights_.erase(key(slot, partner));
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
