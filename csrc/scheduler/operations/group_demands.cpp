/*
 * Builds the page demands of a prefill chunk for each cache group and sizes them. MakeGroupDemands
 * copies one template demand per block table. ReservePrefillDemands then sets each group's reserve
 * once, by family and retention. FitWindowReserves narrows sliding-window reserves to what one
 * step and its window can span and what a lone request may hold; WindowChunkRoom gives the chunk
 * length those same caps leave. MakeSnapshotStatePrefillSparse makes state groups sparse, so only
 * their checkpoint's page is materialized. Each function indexed by group asserts that its spans
 * line up, index by index, with the groups it is given.
 */
#include "scheduler/operations/group_demands.h"

#include <algorithm>
#include <limits>

#include "cache/coordinator/cache_coordinator.h"
#include "common/check.h"

namespace vantrel {

// Each copy points at its table by address, so the demands stay valid only while tables is neither
// resized nor destroyed.
std::vector<GroupDemand> MakeGroupDemands(std::vector<BlockTable>& tables,
                                          const GroupDemand& demand) {
  std::vector<GroupDemand> demands;
  demands.reserve(tables.size());
  for (BlockTable& table : tables) {
    demands.push_back(demand);
    demands.back().table = &table;
  }
  return demands;
}

void ReservePrefillDemands(std::span<GroupDemand> demands, std::span<const CacheGroupConfig> groups,
                           const PrefillReserve& reserve) {
  _assert(demands.size() == groups.size(), "demands/cache groups size mismatch");
  _assert(reserve.decode_reserve_tokens >= 0 && reserve.min_full_history_reserve >= 0,
          "prefill reserve inputs must be non-negative");
  // Sliding-window and full-history groups reserve decode room only on the chunk that ends the
  // prefill; full-history groups also keep at least min_full_history_reserve on every chunk.
  const int32_t final_reserve = reserve.final_chunk ? reserve.decode_reserve_tokens : 0;
  for (std::size_t i = 0; i < demands.size(); ++i) {
    GroupDemand& demand = demands[i];
    const CacheGroupConfig& group = groups[i];
    // A reserve found here was set by someone else and would be silently overwritten.
    _assert(demand.reserve_tokens == 0,
            "a prefill demand's reserve is decided here and nowhere else");
    // State groups reserve on every chunk, final or not, but only when reserve_state_groups is
    // set.
    if (group.family == CacheGroupFamily::State) {
      demand.reserve_tokens = reserve.reserve_state_groups
                                  ? static_cast<int32_t>(SnapshotStateReserveTokens(
                                        group.block_granularity, reserve.decode_reserve_tokens))
                                  : 0;
    } else if (group.retention == CacheGroupConfig::Retention::SlidingWindow) {
      demand.reserve_tokens = final_reserve;
    } else {
      demand.reserve_tokens = std::max(final_reserve, reserve.min_full_history_reserve);
    }
  }
}

void FitWindowReserves(std::span<GroupDemand> demands, std::span<const CacheGroupConfig> groups,
                       const CacheCoordinator& coordinator, int32_t hit, int32_t end,
                       int32_t step_tokens, int64_t extent, std::span<const int64_t> page_caps) {
  _assert(demands.size() == groups.size() && coordinator.geometries().size() == groups.size() &&
              page_caps.size() == groups.size(),
          "demands/cache groups size mismatch");
  for (std::size_t i = 0; i < demands.size(); ++i) {
    const CacheGroupConfig& group = groups[i];
    if (group.retention != CacheGroupConfig::Retention::SlidingWindow) {
      continue;
    }
    const GroupGeometry& geometry = coordinator.geometries()[i];
    const CacheGroupSpec& spec = coordinator.groups()[i].spec;
    const int64_t page = geometry.block_granularity();
    GroupDemand& demand = demands[i];
    // Pages before the hit's window stay null, and so do those before a sparse demand's first
    // block; the chunk's own pages are held until a later step drops those its window left
    // behind.
    const int64_t first_live =
        std::max<int64_t>(geometry.ExpiredBlocksAt(spec, hit),
                          demand.sparse_suffix ? demand.sparse_suffix->first_block : 0);
    // most is the page index, exclusive, that a lone request may reach in this group; both the
    // grown reserve and the clamp below are bounded by it.
    const int64_t most = first_live + page_caps[i];
    if (extent > 0) {
      // The most pages one step's positions and the window behind them span: they may start
      // anywhere inside their first page.
      const int64_t window = group.sliding_window_tokens.value_or(0);
      // For a 32-token window, 16-token pages and one step token, steady is (31 + 1 + 15) / 16 + 1
      // = 3 pages; the extra page covers a span that starts mid-page.
      const int64_t steady = (window - 1 + step_tokens + page - 1) / page + 1;
      const int64_t pages = std::min(
          {(extent + page - 1) / page, geometry.ExpiredBlocksAt(spec, end) + steady, most});
      // The reserve only grows here, to cover the chosen pages past end: with end 40 and 3 pages
      // of 16 tokens it becomes at least 48 - 40 = 8.
      demand.reserve_tokens =
          static_cast<int32_t>(std::max<int64_t>(demand.reserve_tokens, pages * page - end));
    }
    // Past the chunk, later growth comes as pages leave the window; a reserve beyond what a
    // lone request may hold could keep the request out of an empty tier.
    const int64_t room = std::max<int64_t>(0, most * page - end);
    demand.reserve_tokens = static_cast<int32_t>(std::min<int64_t>(demand.reserve_tokens, room));
  }
}

int32_t WindowChunkRoom(std::span<const CacheGroupConfig> groups,
                        const CacheCoordinator& coordinator, int32_t start, int32_t replay,
                        int32_t reserve, std::span<const int64_t> page_caps) {
  _assert(coordinator.geometries().size() == groups.size() && page_caps.size() == groups.size(),
          "demands/cache groups size mismatch");
  // Starting at the int32 maximum leaves the chunk unlimited here when no group has a sliding
  // window; a negative room comes back as 0.
  int64_t room = std::numeric_limits<int32_t>::max();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].retention != CacheGroupConfig::Retention::SlidingWindow) {
      continue;
    }
    const GroupGeometry& geometry = coordinator.geometries()[i];
    const int64_t page = geometry.block_granularity();
    const CacheGroupSpec& spec = coordinator.groups()[i].spec;
    int64_t first_live = geometry.ExpiredBlocksAt(spec, start);
    // A replayable group may have to keep pages from start - replay onward, which can only lower
    // first_live and so shrink the room.
    if (spec.replayable) {
      first_live = std::min<int64_t>(first_live, std::max(0, start - replay) / page);
    }
    room = std::min(room, (first_live + page_caps[i]) * page - start - reserve);
  }
  return static_cast<int32_t>(std::max<int64_t>(room, 0));
}

void MakeSnapshotStatePrefillSparse(std::span<GroupDemand> demands,
                                    std::span<const CacheGroupConfig> groups,
                                    const CacheCoordinator& coordinator, int32_t start,
                                    int32_t end) {
  // The page sizes come from the coordinator, so it must describe the same groups.
  _assert(demands.size() == groups.size() && coordinator.geometries().size() == groups.size(),
          "demands/cache groups size mismatch");
  _assert(start >= 0 && start < end, "snapshot-state prefill requires a positive advancing extent");
  // The page index below is taken from checkpoint - 1: a checkpoint of 32 with 16-token pages
  // gives page 1.
  const int32_t checkpoint =
      StateCheckpointMaterializationStart(start, end, coordinator.prefixGranularity());
  for (std::size_t i = 0; i < demands.size(); ++i) {
    if (groups[i].family != CacheGroupFamily::State) {
      continue;
    }
    // Only the page that holds the checkpoint is materialized; the ones before stay null.
    const int32_t page = coordinator.geometries()[i].block_granularity();
    // tokens covers the whole extent up to end although earlier pages stay null; the clamp that
    // follows keeps tokens plus reserve within int32.
    demands[i].tokens = end;
    demands[i].sparse_suffix = SparseSuffix{(checkpoint - 1) / page};
    KeepSparseExtentInRange(demands[i]);
  }
}

void KeepSparseExtentInRange(GroupDemand& demand) {
  // Caps reserve_tokens so that tokens + reserve_tokens cannot pass the int32 maximum; tokens
  // itself is left as it is.
  demand.reserve_tokens =
      std::min(demand.reserve_tokens, std::numeric_limits<int32_t>::max() - demand.tokens);
}

int32_t StateCheckpointMaterializationStart(int32_t start, int32_t end,
                                            int32_t prefix_granularity) {
  _assert(start >= 0 && start < end, "state checkpoint extent must advance");
  _assert(prefix_granularity > 0, "prefix_granularity must be > 0");
  // Rounds end down to the prefix granularity: with granularity 16, start 10 and end 40 give 32,
  // while start 35 and end 40 give 40, because the boundary 32 lies before start.
  const int32_t boundary = end - end % prefix_granularity;
  return start < boundary ? boundary : end;
}

int64_t SnapshotStateReserveTokens(int64_t block_granularity, int64_t decode_reserve_tokens) {
  // A state group reserves at least one whole page even when the decode reserve is smaller.
  return std::max(block_granularity, decode_reserve_tokens);
}

}  // namespace vantrel
