/*
 * Derives, from a group's page size in tokens, how many leading pages of a request fall wholly
 * outside the group's retention window.
 */
#include "cache/coordinator/group_geometry.h"

#include "common/check.h"

namespace vantrel {

GroupGeometry::GroupGeometry(int32_t block_granularity) : block_granularity_(block_granularity) {
  _assert(block_granularity > 0, "block_granularity must be > 0");
}

// Example: a sliding window of 8 tokens, pages of 4 and 20 tokens give first_kept 13 and 13 / 4 =
// 3 expired pages; full attention never expires any.
int32_t GroupGeometry::ExpiredBlocksAt(const CacheGroupSpec& spec, int32_t tokens) const {
  int32_t window = 0;
  switch (spec.kind) {
    case AttnKind::kFullAttention:
      return 0;
    case AttnKind::kSlidingWindow:
      window = spec.sliding_window_tokens;
      break;
    case AttnKind::kMambaState:
      // A state group needs only its latest checkpoint.
      window = 2;
      break;
    default:
      FatalCheck(false, "unknown AttnKind in retention policy");
  }
  _assert(window > 0, "retention window must be > 0");
  const int64_t first_kept = static_cast<int64_t>(tokens) - window + 1;
  // While the window still reaches the request's first token, no page has expired.
  if (first_kept < 1) {
    return 0;
  }
  return static_cast<int32_t>(first_kept / block_granularity_);
}

}  // namespace vantrel
