#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// What a group's pages hold.
enum class CacheGroupFamily : std::int32_t {
  History = 0,  // per-token history
  State = 1,    // recurrent-state checkpoints
};

// How a group's pages travel between a prefill worker and a decode worker.
enum class CacheTransferPolicy : std::int32_t {
  Unspecified = 0,     // only meaningful for a fused server
  FullSuffix = 1,      // History groups in a disaggregated pair
  LatestSnapshot = 2,  // State groups in a disaggregated pair
};

// One cache group as the caller describes it. Plain data: copied into the scheduler and the
// capacity model and turned into a CacheGroupSpec for the coordinator.
struct CacheGroupConfig {
  enum class Retention : std::int32_t {
    FullHistory = 0,    // every page of the request stays
    SlidingWindow = 1,  // only the last sliding_window_tokens tokens are needed
  };

  std::string group_id;
  std::int32_t block_granularity = 0;
  // Declared page count, null page included; reported back only, sizes nothing.
  std::int32_t total_pages = 0;
  std::int32_t cache_blocks_per_lcm_block = 1;
  Retention retention = Retention::FullHistory;
  std::optional<std::int32_t> sliding_window_tokens;
  bool replayable = false;
  CacheGroupFamily family = CacheGroupFamily::History;
  CacheTransferPolicy transfer_policy = CacheTransferPolicy::Unspecified;
  std::int32_t shard_count = 1;

  // Everything sizing needs; throws std::invalid_argument at the first violation.
  void ValidateCapacityInputs() const;
  // ValidateCapacityInputs, then the page-count check.
  void Validate() const;
};

// Throws std::invalid_argument: the group's prefix "Cache group '<group_id>': ", then `text`; a
// NUL in the id is written as \0.
[[noreturn]] void ThrowCacheGroupError(const CacheGroupConfig& group, std::string_view text);

}  // namespace vantrel
