#pragma once

#include <cstdint>

namespace vantrel {

// A cache group's attention kind as the coordinator sees it.
enum class AttnKind : std::int32_t {
  kFullAttention = 0,  // every page kept
  kSlidingWindow = 1,  // only a window of recent tokens kept
  kMambaState = 2,     // recurrent-state checkpoints
};

// The coordinator's view of one cache group. Kept free of the configuration headers so the
// cache can include it without pulling in the scheduler.
struct CacheGroupSpec {
  AttnKind kind = AttnKind::kFullAttention;
  // Window in tokens for a sliding-window group; 0 for the other kinds.
  std::int32_t sliding_window_tokens = 0;
  // Pages are never cached and are rebuilt by replay.
  bool replayable = false;
  std::int32_t cache_blocks_per_lcm_block = 1;
  std::int32_t block_granularity = 0;
  std::int32_t shard_count = 1;

  friend bool operator==(const CacheGroupSpec&, const CacheGroupSpec&) = default;
};

}  // namespace vantrel
