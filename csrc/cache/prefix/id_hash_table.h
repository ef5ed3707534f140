#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vantrel {

// A hash set of ids whose keys live elsewhere (each id names a stored value that holds its key
// and the key's hash): open addressing with linear probing, a slot per id and no node per
// entry. Callers pass the hash they stored, so that neither insertion, erasure nor growth
// rehashes a key.
class IdHashTable {
 public:
  using Id = uint32_t;
  static constexpr Id kNone = ~Id{0};

  std::size_t size() const { return size_; }

  // Empties the table. The slots stay for the next use unless they are far more than
  // `expected` ids need, so that one large use does not make every later clear slow.
  void clear(std::size_t expected) {
    if (slots_.size() > 8 * expected + 64) {
      slots_ = {};
      mask_ = 0;
      shift_ = 64;
    } else {
      std::fill(slots_.begin(), slots_.end(), Slot{});
    }
    size_ = 0;
  }

  // The id whose value `matches` under `hash`, or kNone.
  template <typename Matches>
  Id find(std::size_t hash, Matches&& matches) const {
    if (slots_.empty()) {
      return kNone;
    }
    const uint32_t tag = tagOf(hash);
    for (std::size_t at = home(hash);; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.id == kNone) {
        return kNone;
      }
      if (slot.tag == tag && matches(slot.id)) {
        return slot.id;
      }
    }
  }

  // Starts loading the slot where a search under `hash` begins.
  void prefetch(std::size_t hash) const noexcept {
    if (!slots_.empty()) {
      __builtin_prefetch(&slots_[home(hash)]);
    }
  }

  // Once the slot where a search under `hash` begins is loaded: calls `prefetch_id(id)` for the
  // ids that search would compare, so that their values load before the search.
  template <typename PrefetchId>
  void prefetchCandidates(std::size_t hash, PrefetchId&& prefetch_id) const {
    if (slots_.empty()) {
      return;
    }
    const uint32_t tag = tagOf(hash);
    for (std::size_t at = home(hash); slots_[at].id != kNone; at = (at + 1) & mask_) {
      if (slots_[at].tag == tag) {
        prefetch_id(slots_[at].id);
      }
    }
  }

  // Adds an id whose key is not in the table yet. `hash_of(id)` gives the stored hash of any
  // id already in the table, for growth.
  template <typename HashOf>
  void insert(Id id, std::size_t hash, HashOf&& hash_of) {
    if ((size_ + 1) * 4 > slots_.size() * 3) {
      grow(hash_of);
    }
    place(id, hash);
    ++size_;
  }

  // Removes an id inserted under `hash`, shifting later members of its probe run back so that
  // no tombstone is left.
  void erase(Id id, std::size_t hash) {
    std::size_t at = home(hash);
    while (slots_[at].id != id) {
      at = (at + 1) & mask_;
    }
    for (std::size_t next = (at + 1) & mask_;; next = (next + 1) & mask_) {
      const Slot& moved = slots_[next];
      if (moved.id == kNone) {
        break;
      }
      // A member may fill the hole only if its home is not between the hole and itself.
      const std::size_t from_home = (next - moved.home) & mask_;
      const std::size_t from_hole = (next - at) & mask_;
      if (from_home >= from_hole) {
        slots_[at] = moved;
        at = next;
      }
    }
    slots_[at] = Slot{};
    --size_;
  }

 private:
  struct Slot {
    Id id = kNone;
    uint32_t tag = 0;
    // The member's home slot, kept so that erasure and growth need no hash.
    std::size_t home = 0;
  };

  static uint32_t tagOf(std::size_t hash) { return static_cast<uint32_t>(hash >> 32); }
  // Fibonacci hashing: the low bits of a combined hash are not trusted alone.
  std::size_t home(std::size_t hash) const {
    return static_cast<std::size_t>((static_cast<uint64_t>(hash) * 0x9e3779b97f4a7c15ULL) >>
                                    shift_);
  }

  void place(Id id, std::size_t hash) {
    const std::size_t start = home(hash);
    std::size_t at = start;
    while (slots_[at].id != kNone) {
      at = (at + 1) & mask_;
    }
    slots_[at] = Slot{id, tagOf(hash), start};
  }

  template <typename HashOf>
  void grow(HashOf&& hash_of) {
    std::vector<Slot> old = std::exchange(slots_, {});
    const std::size_t capacity = old.empty() ? 64 : old.size() * 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    shift_ = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) {
      --shift_;
    }
    for (const Slot& slot : old) {
      if (slot.id != kNone) {
        place(slot.id, hash_of(slot.id));
      }
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  int shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace vantrel
