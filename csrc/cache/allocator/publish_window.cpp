/*
 * Hands a publication its run of table pages as a span into the table itself, not a copy.
 */
#include "cache/allocator/group_allocator.h"
#include "common/check.h"

namespace vantrel {

std::span<CacheBlockRef> GroupAllocator::BlocksToPublish(BlockTable& table, int32_t first_slot,
                                                         uint32_t count) const {
  _assert(first_slot >= 0, "first_slot must be >= 0");
  // Widened to 64 bits so that first_slot plus count cannot wrap past the check.
  _assert(static_cast<uint64_t>(first_slot) + count <= table.blocks.size(),
          "publish window exceeds table size");
  return std::span<CacheBlockRef>(table.blocks)
      .subspan(static_cast<std::size_t>(first_slot), count);
}

}  // namespace vantrel
