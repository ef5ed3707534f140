/*
 * Spends a table's reserved tail slots: 5 reserved, 3 taken leaves 2; taking 6 fails the check.
 */
#include "cache/allocator/group_allocator.h"
#include "common/check.h"

namespace vantrel {

void GroupAllocator::ConsumeReservedTokens(BlockTable& table, int32_t tokens) const {
  _assert(tokens >= 0 && table.reserved_tokens >= tokens,
          "token demand exceeds the available capacity");
  table.reserved_tokens -= tokens;
}

}  // namespace vantrel
