// A request's block tables as it runs: a decode step's tokens taken from the reserved slots,
// the pages that left a window dropped, and every page given back when the request lets go.
#include <algorithm>

#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {

void CacheCoordinator::Free(std::span<BlockTable> tables) {
  _assert(tables.size() == groups_.size(), "tables/groups size mismatch");
  for (BlockTable& table : tables) {
    // Back to front, so a request's pages return to the pool in reverse allocation order.
    for (auto it = table.blocks.rbegin(); it != table.blocks.rend(); ++it) {
      it->reset();
    }
    table.blocks.clear();
    table.reserved_tokens = 0;
    table.leading_null_blocks = 0;
    table.ForgetShardLoads();
  }
}

void CacheCoordinator::ConsumeReservedTokens(std::span<BlockTable> tables, int32_t tokens) {
  _assert(tables.size() == groups_.size(), "tables/groups size mismatch");
  for (std::size_t g = 0; g < tables.size(); ++g) {
    groups_[g].allocator.ConsumeReservedTokens(tables[g], tokens);
  }
}

void CacheCoordinator::ReclaimExpired(std::span<BlockTable> tables, int32_t tokens) {
  _assert(tables.size() == groups_.size(), "tables/groups size mismatch");
  for (std::size_t g = 0; g < tables.size(); ++g) {
    dropExpiredPages(g, tables[g], tokens);
  }
}

void CacheCoordinator::dropExpiredPages(std::size_t group, BlockTable& table, int32_t tokens) {
  const int32_t expired = std::min(geometries_[group].ExpiredBlocksAt(groups_[group].spec, tokens),
                                   static_cast<int32_t>(table.blocks.size()));
  for (int32_t i = table.leading_null_blocks; i < expired; ++i) {
    table.EvictToNull(i).reset();
  }
  table.leading_null_blocks = std::max(table.leading_null_blocks, expired);
}

}  // namespace vantrel
