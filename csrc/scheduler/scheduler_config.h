#pragma once

#include <cstdint>
#include <vector>

#include "cache/config/cache_group_config.h"

namespace vantrel {

// The scheduler's place in a (possibly disaggregated) deployment.
enum class Role : std::int32_t {
  P = 0,      // prefill worker
  D = 1,      // decode worker
  Fused = 2,  // prefill and decode in one server
};

// Everything that configures a Scheduler. A plain value with no invariant of its own until one
// of the two checks has passed.
struct SchedulerConfig {
  std::int32_t prefix_granularity = 0;
  // Host and device tier sizes count LCM blocks plus one null page.
  std::int32_t num_host_pages = 0;
  std::int32_t num_device_pages = 0;
  // A group's index in this vector is its group index everywhere.
  std::vector<CacheGroupConfig> cache_groups;
  std::int32_t max_scheduled_tokens = 0;
  std::int32_t max_batch_size = 0;
  std::int32_t decode_input_tokens = 1;
  std::int32_t overlap_schedule_depth = 0;
  bool disable_l2_cache = false;
  bool enable_l3_storage = false;
  bool enable_kv_cache_events = false;
  bool enable_mixed_prefill_decode = false;
  Role role = Role::Fused;
  bool disable_prefix_cache = false;
  std::int32_t prefix_replay_tokens = 0;

  // The rules the capacity model needs; throws std::invalid_argument at the first failure.
  void ValidateCapacityInputs() const;
  // ValidateCapacityInputs, then tier sizes and the remaining group and switch rules.
  void Validate() const;
};

}  // namespace vantrel
