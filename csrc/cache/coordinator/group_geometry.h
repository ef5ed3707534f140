#pragma once

#include <cstdint>

#include "cache/allocator/acquire_plan.h"
#include "cache/coordinator/group_demand.h"
#include "cache/core/block_table.h"
#include "scheduler/operations/cache_group_spec.h"

namespace vantrel {

// A group's page geometry: its page size in tokens and what follows from it.
class GroupGeometry {
 public:
  explicit GroupGeometry(int32_t block_granularity);

  // Leading pages that lie wholly before the retention window when the request holds `tokens`
  // tokens. Not capped at the table size: callers cap it.
  int32_t ExpiredBlocksAt(const CacheGroupSpec& spec, int32_t tokens) const;

  // Dense growth of `table` by `tokens` plus `reserve` further tokens; reserved slots first.
  AcquirePlan PlanAcquire(const BlockTable& table, int32_t tokens, int32_t reserve) const;
  // Pages a sparse demand materializes: from the suffix's first block to the last page of its
  // extent of `tokens` + `reserve` tokens from token 0.
  int32_t sparseSuffixBlocks(const BlockTable& table, const SparseSuffix& suffix, int32_t tokens,
                             int32_t reserve) const;

  int32_t block_granularity() const { return block_granularity_; }

 private:
  int32_t block_granularity_;
};

}  // namespace vantrel
