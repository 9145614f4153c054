// Adding, halving and removing relation weights.
#include "pair_weights.h"

#include <algorithm>
#include <utility>

namespace kelpvane {

std::uint64_t PairWeights::key(std::size_t a, std::size_t b) {
  if (a > b) std::swap(a, b);
  return static_cast<std::uint64_t>(a) << 32 | static_cast<std::uint64_t>(b);
}

// Fibonacci hashing: the top bits of the key times 2^64 / golden ratio.
std::size_t PairWeights::home(std::uint64_t key) const {
  return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> shift_);
}

std::size_t PairWeights::find(std::uint64_t key) const {
  const std::size_t mask = table_.size() - 1;
  std::size_t at = home(key);
  while (table_[at].key != key && table_[at].key != empty) at = (at + 1) & mask;
  return at;
}

// Doubles the table, or leaves it as it was when memory runs out.
void PairWeights::grow() {
  const std::size_t capacity = table_.empty() ? 64 : 2 * table_.size();
  std::vector<Entry> bigger(capacity, Entry{empty, 0});
  dropped_.reserve(capacity / 2);
  bigger.swap(table_);
  shift_ = bigger.empty() ? 58 : shift_ - 1;
  for (const Entry& entry : bigger) {
    if (entry.key != empty) table_[find(entry.key)] = entry;
  }
}

void PairWeights::reserve_pairs(const std::vector<std::size_t>& slots) {
  const std::size_t n = slots.size();
  if (n < 2) return;
  while (2 * (size_ + n * (n - 1) / 2) > table_.size()) grow();
  const std::size_t top = *std::max_element(slots.begin(), slots.end());
  if (top >= partners_.size()) partners_.resize(top + 1);
  for (const std::size_t slot : slots) {
    std::vector<std::uint32_t>& list = partners_[slot];
    if (list.size() + n - 1 > list.capacity()) {
      list.reserve(std::max(list.size() + n - 1, 2 * list.capacity()));
    }
  }
}

void PairWeights::add(std::size_t a, std::size_t b, double amount) {
  if (2 * (size_ + 1) > table_.size()) grow();
  const std::uint64_t k = key(a, b);
  Entry& entry = table_[find(k)];
  if (entry.key == k) {
    entry.weight += amount;
    return;
  }
  const std::size_t top = std::max(a, b);
  if (top >= partners_.size()) partners_.resize(top + 1);
  partners_[a].push_back(static_cast<std::uint32_t>(b));
  partners_[b].push_back(static_cast<std::uint32_t>(a));
  entry = Entry{k, amount};
  ++size_;
}

// Linear probing without tombstones: the entries after the erased one in its
// run move back to where a search from their home still finds them.
void PairWeights::erase(std::uint64_t key) {
  const std::size_t mask = table_.size() - 1;
  std::size_t hole = find(key);
  if (table_[hole].key != key) return;
  for (std::size_t at = (hole + 1) & mask; table_[at].key != empty;
       at = (at + 1) & mask) {
    const std::size_t wanted = home(table_[at].key);
    // The entry may fill the hole unless its home lies after the hole, up
    // to and including its place, going round the table.
    const bool stays = hole <= at ? (hole < wanted && wanted <= at)
                                  : (hole < wanted || wanted <= at);
    if (stays) continue;
    table_[hole] = table_[at];
    hole = at;
  }
  table_[hole].key = empty;
  --size_;
}

void PairWeights::halve(double floor) {
  dropped_.clear();
  for (Entry& entry : table_) {
    if (entry.key == empty) continue;
    entry.weight *= 0.5;
    if (entry.weight < floor) dropped_.push_back(entry.key);
  }
  for (const std::uint64_t k : dropped_) {
    const std::size_t a = k >> 32, b = k & 0xffffffffu;
    unlink(a, b);
    unlink(b, a);
    erase(k);
  }
}

void PairWeights::remove_slot(std::size_t slot) {
  if (slot >= partners_.size()) return;
  for (std::uint32_t partner : partners_[slot]) {
    erase(key(slot, partner));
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
