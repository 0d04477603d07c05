// A hash table of small ids whose keys live with the caller.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrun_unified {

// Ids 1, 2, ... placed by a hash of their key in a power-of-two array of slots, with linear
// probing, at most four-fifths full: 4 to 7 bytes an id, and short probes. The caller keeps
// the keys and says which id matches; 0 marks a free slot.
class IdSlots {
 public:
  // Room for `count` ids.
  explicit IdSlots(std::size_t count = 0) : slots_(std::bit_ceil(count + count / 4 + 2), FREE) {}

  // Whether `count` ids keep the slots within four-fifths full.
  bool holds(std::size_t count) const { return count * 5 <= slots_.size() * 4; }

  void place(std::size_t hash, std::uint32_t id) {
    std::size_t slot = hash & mask();
    while (slots_[slot] != FREE) {
      slot = (slot + 1) & mask();
    }
    slots_[slot] = id;
  }

  // The first id placed with `hash` for which `matches(id)` holds, or 0.
  template <class Matches>
  std::uint32_t find(std::size_t hash, Matches&& matches) const {
    for (std::size_t slot = hash & mask(); slots_[slot] != FREE; slot = (slot + 1) & mask()) {
      if (matches(slots_[slot])) {
        return slots_[slot];
      }
    }
    return FREE;
  }

 private:
  static constexpr std::uint32_t FREE = 0;
  std::size_t mask() const { return slots_.size() - 1; }

  std::vector<std::uint32_t> slots_;
};

}  // namespace kestrun_unified
