#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel {

// A page's place in a pool: LCM block id (from 1) and child slot.
struct CacheBlockLocation {
  int32_t lcm_block_id = 0;
  int32_t slot = 0;

  friend bool operator==(const CacheBlockLocation&, const CacheBlockLocation&) = default;
};

struct CacheBlockLocationHash {
  std::size_t operator()(const CacheBlockLocation& location) const noexcept {
    uint64_t h = static_cast<uint64_t>(static_cast<int64_t>(location.lcm_block_id));
    h ^= static_cast<uint64_t>(static_cast<int64_t>(location.slot)) + 0x9e3779b9ULL + (h << 6) +
         (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

enum class CacheTier : int32_t { kDevice = 0, kHost = 1 };

}  // namespace vantrel
