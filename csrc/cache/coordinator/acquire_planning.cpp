// How far a table grows at an admission, dense or from a sparse suffix.
#include <algorithm>
#include <limits>

#include "cache/coordinator/group_geometry.h"
#include "common/check.h"

namespace vantrel {

AcquirePlan GroupGeometry::PlanAcquire(const BlockTable& table, int32_t tokens,
                                       int32_t reserve) const {
  _assert(tokens >= 0 && reserve >= 0, "token demand and reserve must be non-negative");
  const int64_t page = block_granularity_;
  const int64_t wanted = static_cast<int64_t>(tokens) + reserve;
  const int64_t spare = table.reserved_tokens;
  AcquirePlan plan;
  if (spare < wanted) {
    const int64_t count = (wanted - spare + page - 1) / page;
    plan.count = static_cast<int32_t>(count);
    // Rounded up to whole pages, a reserve near the 32-bit limit may pass it: the count stops
    // there and the slots beyond go uncounted, as if used.
    plan.reserved_after = static_cast<int32_t>(
        std::min<int64_t>(spare + count * page - tokens, std::numeric_limits<int32_t>::max()));
  } else {
    plan.reserved_after = static_cast<int32_t>(spare - tokens);
  }
  plan.length_after = static_cast<int32_t>(table.blocks.size()) + plan.count;
  return plan;
}

int32_t GroupGeometry::sparseSuffixBlocks(const BlockTable& table, const SparseSuffix& suffix,
                                          int32_t tokens, int32_t reserve) const {
  const int64_t first = suffix.first_block;
  _assert(table.reserved_tokens == 0, "sparse suffix materialization requires a page boundary");
  _assert(static_cast<int64_t>(table.blocks.size()) <= first,
          "sparse suffix overlaps the existing block table");
  _assert(reserve >= 0 && tokens > 0, "sparse suffix materialization requires a positive extent");
  const int64_t extent = static_cast<int64_t>(tokens) + reserve;
  _assert(extent <= std::numeric_limits<int32_t>::max(),
          "sparse suffix extent exceeds int32 range");
  const int64_t last = (extent - 1) / block_granularity_;
  _assert(first <= last, "materialized suffix starts beyond the requested extent");
  return static_cast<int32_t>(last - first + 1);
}

}  // namespace vantrel
