/*
 * Checks a scheduler configuration before use and throws at the first setting it refuses.
 * ValidateCapacityInputs covers the scheduler-wide sizes and how each cache group fits them. A
 * role other than Fused also needs every group's transfer policy to match its family. Validate
 * runs those checks first, then checks the device pool size, runs every group's full check,
 * requires unique group ids and checks the storage-tier settings.
 */
#include "scheduler/scheduler_config.h"

#include <algorithm>
#include <stdexcept>

namespace vantrel {
namespace {

// The policy a group of this family must declare in a PD role: LatestSnapshot for a State group,
// FullSuffix for any other family.
CacheTransferPolicy PolicyOfFamily(CacheGroupFamily family) {
  return family == CacheGroupFamily::State ? CacheTransferPolicy::LatestSnapshot
                                           : CacheTransferPolicy::FullSuffix;
}

bool HasStateGroup(const std::vector<CacheGroupConfig>& groups) {
  return std::any_of(groups.begin(), groups.end(), [](const CacheGroupConfig& group) {
    return group.family == CacheGroupFamily::State;
  });
}

}  // namespace

void SchedulerConfig::ValidateCapacityInputs() const {
  if (prefix_granularity < 1) {
    throw std::invalid_argument("Scheduler: prefix_granularity must be > 0");
  }
  if (cache_groups.empty()) {
    throw std::invalid_argument("Scheduler: at least one cache group is required");
  }
  if (max_batch_size < 0) {
    throw std::invalid_argument("Scheduler: max_batch_size must be >= 0");
  }
  if (decode_input_tokens < 0) {
    throw std::invalid_argument("Scheduler: decode_input_tokens must be >= 0");
  }
  if (max_scheduled_tokens < 1) {
    throw std::invalid_argument("Scheduler: max_scheduled_tokens must be > 0");
  }
  if (overlap_schedule_depth != 0 && overlap_schedule_depth != 1) {
    throw std::invalid_argument("Scheduler: overlap_schedule_depth must be 0 or 1");
  }
  if (overlap_schedule_depth == 1 && decode_input_tokens == 0) {
    throw std::invalid_argument("Scheduler: overlapped decode requires decode_input_tokens > 0");
  }

  // Each group is checked completely before the next one, so the first bad group names itself.
  std::int32_t replay_window = 0;
  for (const CacheGroupConfig& group : cache_groups) {
    group.ValidateCapacityInputs();
    // Every group block must tile a prefix page exactly: with prefix_granularity 64, a
    // block_granularity of 16 or 64 passes and 48 is refused.
    if (prefix_granularity % group.block_granularity != 0) {
      ThrowCacheGroupError(group, "block_granularity must divide the scheduler prefix_granularity");
    }
    if (role != Role::Fused) {
      if (group.transfer_policy == CacheTransferPolicy::Unspecified) {
        ThrowCacheGroupError(group, "PD cache requires an explicit transfer_policy");
      }
      if (group.transfer_policy != PolicyOfFamily(group.family)) {
        ThrowCacheGroupError(group,
                             "transfer_policy does not match its scheduler destination layout");
      }
    }
    // A State group needs one step to cover at least a whole prefix page: max_scheduled_tokens 32
    // with prefix_granularity 64 is refused.
    if (group.family == CacheGroupFamily::State && max_scheduled_tokens < prefix_granularity) {
      throw std::invalid_argument(
          "Scheduler: Mamba max_scheduled_tokens must cover one cache block");
    }
    if (group.replayable) {
      // The group check guarantees a present, positive window for a replayable group.
      replay_window = std::max(replay_window, *group.sliding_window_tokens);
    }
  }

  // With no replayable group, the replay budget and the State-group exclusion below do not apply.
  if (replay_window < 1) {
    return;
  }
  // Widened so that a window near the 32-bit limit cannot overflow the bound.
  const std::int64_t replay_budget =
      std::int64_t{replay_window} + std::max(replay_window, prefix_granularity);
  if (max_scheduled_tokens < replay_budget) {
    throw std::invalid_argument(
        "Scheduler: max_scheduled_tokens must cover the replayable groups' largest "
        "sliding_window_tokens plus max(that window, prefix_granularity)");
  }
  if (HasStateGroup(cache_groups)) {
    throw std::invalid_argument(
        "Scheduler: bounded-replay cache groups cannot be combined with snapshot-state groups");
  }
}

void SchedulerConfig::Validate() const {
  ValidateCapacityInputs();
  if (num_device_pages < 2) {
    throw std::invalid_argument(
        "Scheduler: device cache must contain a null page and usable capacity");
  }
  // These full group checks run only after every group passed its capacity check, so a capacity
  // fault in any group is reported first.
  for (const CacheGroupConfig& group : cache_groups) {
    group.Validate();
  }
  // Plans and queries key groups by id, so a repeated id would hide one group's tables.
  for (std::size_t i = 1; i < cache_groups.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (cache_groups[j].group_id == cache_groups[i].group_id) {
        throw std::invalid_argument("Scheduler: cache group id '" + cache_groups[i].group_id +
                                    "' is used by more than one cache group");
      }
    }
  }
  if (prefix_replay_tokens < 0) {
    throw std::invalid_argument("Scheduler: prefix_replay_tokens must be >= 0");
  }
  if (enable_l3_storage && (disable_l2_cache || num_host_pages < 2)) {
    throw std::invalid_argument("Scheduler: L3 storage requires Host L2 cache");
  }
}

}  // namespace vantrel
