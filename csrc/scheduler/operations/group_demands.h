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

// Fits the reserve of every sliding-window demand of a first chunk [hit, end). With a positive
// `extent` (prompt plus output allowance) it is raised so that the group's live pages reach
// its steady size, the most pages a later step of at most `step_tokens` positions spans with
// its window, or what `extent` tokens need if fewer: until then a window grows without a page
// leaving it, and a page asked for then may never be had. Either way the group holds at most
// `page_caps[i]` pages, what a lone request of its size may hold.
void FitWindowReserves(std::span<GroupDemand> demands, std::span<const CacheGroupConfig> groups,
                       const CacheCoordinator& coordinator, int32_t hit, int32_t end,
                       int32_t step_tokens, int64_t extent, std::span<const int64_t> page_caps);

// The most tokens a chunk from `start` may compute, with `reserve` further positions, while
// every sliding-window group holds at most `page_caps[i]` pages from the first page its window
// still covers (or, for a replayable group, the first its `replay` tokens write): what a lone
// request may hold there. INT32_MAX without such a group.
int32_t WindowChunkRoom(std::span<const CacheGroupConfig> groups,
                        const CacheCoordinator& coordinator, int32_t start, int32_t replay,
                        int32_t reserve, std::span<const int64_t> page_caps);

// Turns the demands of recurrent-state groups into sparse demands over [0, end) that
// materialize only the checkpoint page of the chunk [start, end).
void MakeSnapshotStatePrefillSparse(std::span<GroupDemand> demands,
                                    std::span<const CacheGroupConfig> groups,
                                    const CacheCoordinator& coordinator, int32_t start,
                                    int32_t end);

// Caps a sparse demand's reserve so that its extent, counted from token 0, stays within 32-bit
// positions: a page or decode reserve near the limit holds nothing a request could reach.
void KeepSparseExtentInRange(GroupDemand& demand);

// Where a chunk [start, end) checkpoints recurrent state: the last prefix-page boundary it
// crosses, or its end when it crosses none.
int32_t StateCheckpointMaterializationStart(int32_t start, int32_t end, int32_t prefix_granularity);

// Reserve of a state group: its checkpoint page or the decode reserve, whichever is larger.
int64_t SnapshotStateReserveTokens(int64_t block_granularity, int64_t decode_reserve_tokens);

}  // namespace vantrel
