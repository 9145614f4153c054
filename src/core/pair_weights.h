// The relation weights of the stream model: one weight per unordered pair of
// center slots. Plain C++: no R in here.
#ifndef KELPVANE_PAIR_WEIGHTS_H
#define KELPVANE_PAIR_WEIGHTS_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kelpvane {

// The weight of every unordered pair of live centers seen together, keyed by
// their slots, with each slot's partners beside it so that removing a
// center touches only its own relations.
class PairWeights {
 public:
  void add(std::size_t a, std::size_t b, double amount);
  // Halves every weight and drops those below `floor`.
  void halve(double floor);
  void remove_slot(std::size_t slot);

  std::size_t size() const { return weights_.size(); }
  template <typename Visit>
  void for_each(Visit visit) const {
    for (const auto& entry : weights_) {
      visit(static_cast<std::size_t>(entry.first >> 32),
            static_cast<std::size_t>(entry.first & 0xffffffffu), entry.second);
    }
  }

 private:
  static std::uint64_t key(std::size_t a, std::size_t b);
  void unlink(std::size_t slot, std::size_t partner);

  std::unordered_map<std::uint64_t, double> weights_;
  std::vector<std::vector<std::uint32_t>> partners_;  // by slot
};

}  // namespace kelpvane

#endif
