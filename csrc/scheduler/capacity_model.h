#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "scheduler/scheduler_config.h"

namespace vantrel {

// Peak page and LCM-block needs worked out from the configuration alone; touches no pool.
class CapacityModel {
 public:
  // What sizing needs to know of one cache group.
  struct GroupCapacity {
    int64_t block_granularity = 0;
    int64_t cache_blocks_per_lcm_block = 0;
    bool prefix_closed = false;
    int64_t boundary_lookback_pages = 0;
  };

  // Throws std::invalid_argument when the configuration fails its capacity checks.
  explicit CapacityModel(const SchedulerConfig& config);

  // LCM blocks that hold the given pages, one count per group.
  int64_t LcmBlocksNeededFor(std::span<const int64_t> group_pages) const;
  // Peak pages per group of one request whose prompt plus output is `token_limit` tokens.
  std::vector<int64_t> SingleRequestGroupPages(int32_t token_limit) const;
  // Largest token limit whose single-request pages fit in `usable_lcm_blocks`.
  int32_t MaxSingleRequestTokens(int64_t usable_lcm_blocks) const;
  // Pages per group for a full batch holding `max_total_tokens` tokens together, none longer
  // than `max_context_len`.
  std::vector<int64_t> ConcurrentGroupPages(int64_t max_total_tokens,
                                            int32_t max_context_len) const;

  const SchedulerConfig& config() const { return config_; }
  const std::vector<GroupCapacity>& groups() const { return groups_; }

 private:
  int64_t decodeWidth() const;
  // Tokens that overlapped scheduling may add before the scheduler sees them.
  int64_t protectedTokens() const;

  SchedulerConfig config_;
  std::vector<GroupCapacity> groups_;
};

}  // namespace vantrel
