// A hash table from 64-bit keys to small values: open addressing with linear
// probing over a power-of-two table at most half full, so that a lookup costs
// a probe or two, and erasing shifts the rest of a probe run back into the
// hole, so that lookups need no markers of erased keys and erasing allocates
// nothing. Plain C++: no R, nothing of the model.
#ifndef KELPVANE_OPEN_TABLE_H
#define KELPVANE_OPEN_TABLE_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelpvane {

// How a slot says it is vacant. `Vacancy` provides
//   static bool vacant(const Slot&);  static void vacate(Slot&);
// VacantKey gives up one key for it; VacantNull, for tables where every key
// may occur, a null value.
struct VacantKey {
  static constexpr std::uint64_t none = ~std::uint64_t{0};
  template <typename Slot>
  static bool vacant(const Slot& slot) { return slot.key == none; }
  template <typename Slot>
  static void vacate(Slot& slot) { slot.key = none; }
};

struct VacantNull {
  template <typename Slot>
  static bool vacant(const Slot& slot) { return slot.value == nullptr; }
  template <typename Slot>
  static void vacate(Slot& slot) { slot.value = nullptr; }
};

template <typename Value, typename Vacancy>
class OpenTable {
 public:
  struct Slot {
    std::uint64_t key;
    Value value;
  };

  std::size_t size() const { return size_; }

  // The capacity that reserve(count) leaves.
  std::size_t capacity_for(std::size_t count) const {
    std::size_t capacity = slots_.size();
    while (2 * count > capacity) capacity = capacity == 0 ? kFirst : 2 * capacity;
    return capacity;
  }

  // Makes room for `count` keys, doubling the table until they fit at most
  // half full; each doubling either completes or, when memory runs out,
  // leaves the table as it was.
  void reserve(std::size_t count) {
    while (2 * count > slots_.size()) grow();
  }

  // The value of `key`, or null when it is absent.
  const Value* find(std::uint64_t key) const {
    const std::size_t at = position(key);
    return at == slots_.size() || Vacancy::vacant(slots_[at]) ? nullptr
                                                             : &slots_[at].value;
  }
  Value* find(std::uint64_t key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
  }

  // Adds `key`, which must be absent; allocates only when the table grows,
  // so never after a reserve() that made room for it.
  Value& insert(std::uint64_t key, Value value) {
    reserve(size_ + 1);
    Slot& slot = slots_[position(key)];
    slot = Slot{key, value};
    ++size_;
    return slot.value;
  }

  // Removes `key`; false when it is absent.
  bool erase(std::uint64_t key) {
    const std::size_t at = position(key);
    if (at == slots_.size() || Vacancy::vacant(slots_[at])) return false;
    erase_at(at);
    return true;
  }

  // Visits every key and its value once, in no particular order, and
  // removes those for which `visit` returns true; allocates nothing. The
  // walk starts after a vacant slot, which no probe run crosses, so that
  // the keys a removal shifts back are still ahead of it.
  template <typename Visit>
  void erase_if(Visit visit) {
    if (size_ == 0) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t start = 0;
    while (!Vacancy::vacant(slots_[start])) ++start;
    for (std::size_t step = 1; step <= mask;) {
      const std::size_t at = (start + step) & mask;
      if (!Vacancy::vacant(slots_[at]) && visit(slots_[at].key, slots_[at].value)) {
        erase_at(at);  // the next key to visit may now be here
      } else {
        ++step;
      }
    }
  }

  // Asks for the key's first slot to be brought into the cache, so that the
  // misses of several lookups overlap.
  void prefetch(std::uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(key)]);
  }

  // Visits every key and its value once, in the order of the slots.
  template <typename Visit>
  void for_each(Visit visit) const {
    for (const Slot& slot : slots_) {
      if (!Vacancy::vacant(slot)) visit(slot.key, slot.value);
    }
  }
  template <typename Visit>
  void for_each(Visit visit) {
    for (Slot& slot : slots_) {
      if (!Vacancy::vacant(slot)) visit(slot.key, slot.value);
    }
  }

 private:
  // The first table's size, and 64 - its log2.
  static constexpr std::size_t kFirst = 64;
  static constexpr int kFirstShift = 58;

  // Fibonacci hashing: the top bits of the key times 2^64 / golden ratio,
  // which spreads runs of consecutive ids.
  std::size_t home(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> shift_);
  }

  // Where `key` is, or the vacant slot where it would go; the size for a
  // table never grown.
  std::size_t position(std::uint64_t key) const {
    if (slots_.empty()) return 0;
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = home(key);
    while (!Vacancy::vacant(slots_[at]) && slots_[at].key != key) {
      at = (at + 1) & mask;
    }
    return at;
  }

  // Empties the slot at `hole`, shifting the rest of its probe run back.
  void erase_at(std::size_t hole) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = (hole + 1) & mask; !Vacancy::vacant(slots_[at]);
         at = (at + 1) & mask) {
      // The slot may fill the hole when the hole lies on its probe run,
      // between its home and itself, going round the table.
      if (((at - home(slots_[at].key)) & mask) >= ((at - hole) & mask)) {
        slots_[hole] = slots_[at];
        hole = at;
      }
    }
    Vacancy::vacate(slots_[hole]);
    --size_;
  }

  void grow() {
    std::vector<Slot> bigger(slots_.empty() ? kFirst : 2 * slots_.size());
    for (Slot& slot : bigger) Vacancy::vacate(slot);
    bigger.swap(slots_);
    shift_ = bigger.empty() ? kFirstShift : shift_ - 1;
    for (const Slot& slot : bigger) {
      if (!Vacancy::vacant(slot)) slots_[position(slot.key)] = slot;
    }
  }

  std::vector<Slot> slots_;  // size a power of two, or 0
  std::size_t size_ = 0;
  int shift_ = 64;  // 64 - log2 of the table's size
};

}  // namespace kelpvane

#endif
