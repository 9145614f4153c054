// Adding, halving and removing relation weights.
#include "pair_weights.h"

#include <algorithm>
#include <utility>

namespace kelpvane {

std::uint64_t PairWeights::key(std::size_t a, std::size_t b) {
  if (a > b) std::swap(a, b);
  return static_cast<std::uint64_t>(a) << 32 | static_cast<std::uint64_t>(b);
}

void PairWeights::reserve(std::size_t count) {
  dropped_.reserve(table_.capacity_for(count) / 2);
  table_.reserve(count);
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
  if (double* weight = table_.find(k)) {
    *weight += amount;
    return;
  }
  const std::size_t top = std::max(a, b);
  if (top >= partners_.size()) partners_.resize(top + 1);
  partners_[a].push_back(static_cast<std::uint32_t>(b));
  partners_[b].push_back(static_cast<std::uint32_t>(a));
  table_.insert(k, amount);
}

void PairWeights::halve(double floor) {
  dropped_.clear();
  table_.for_each([&](std::uint64_t k, double& weight) {
    weight *= 0.5;
    if (weight < floor) dropped_.push_back(k);
  });
  for (const std::uint64_t k : dropped_) {
    const std::size_t a = k >> 32, b = k & 0xffffffffu;
    unlink(a, b);
    unlink(b, a);
    table_.erase(k);
  }
}

void PairWeights::remove_slot(std::size_t slot) {
  if (slot >= partners_.size()) return;
  for (std::uint32_t partner : partners_[slot]) {
    table_.erase(key(slot, partner));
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
