#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cache/config/cache_group_config.h"
#include "cache/coordinator/group_demand.h"
#include "cache/core/block_table.h"

namespace vantrel {

class CacheCoordinator;

// The planner's decision on reserving ahead for one prefill admission.
struct PrefillReserve {
  // Tokens kept reserved for the first decode steps after the prompt.
  int32_t decode_reserve_tokens = 0;
  // The chunk completes the prompt.
  bool final_chunk = false;
  // Least reserve every full-history group holds beyond the chunk.
  int32_t min_full_history_reserve = 0;
  // Recurrent-state groups reserve too.
  bool reserve_state_groups = false;
};

// One copy of `demand` per table, in order, each pointing at its table.
std::vector<GroupDemand> MakeGroupDemands(std::vector<BlockTable>& tables,
                                          const GroupDemand& demand);

// Sets every demand's reserve_tokens from the reserve decision and its group's configuration.
void ReservePrefillDemands(std::span<GroupDemand> demands, std::span<const CacheGroupConfig> groups,
                           const PrefillReserve& reserve);

// Turns the demands of recurrent-state groups into sparse demands over [0, end) that
// materialize only the checkpoint page of the chunk [start, end).
void MakeSnapshotStatePrefillSparse(std::span<GroupDemand> demands,
                                    std::span<const CacheGroupConfig> groups,
                                    const CacheCoordinator& coordinator, int32_t start,
                                    int32_t end);

// Where a chunk [start, end) checkpoints recurrent state: the last prefix-page boundary it
// crosses, or its end when it crosses none.
int32_t StateCheckpointMaterializationStart(int32_t start, int32_t end, int32_t prefix_granularity);

// Reserve of a state group: its checkpoint page or the decode reserve, whichever is larger.
int64_t SnapshotStateReserveTokens(int64_t block_granularity, int64_t decode_reserve_tokens);

}  // namespace vantrel
