#include "scheduler/operations/prefill_chunk.h"

#include <algorithm>
#include <limits>

#include "cache/coordinator/cache_coordinator.h"
#include "common/check.h"

namespace vantrel {

int32_t MinPrefillChunkTokens(const CacheCoordinator& coordinator) {
  const int64_t r = coordinator.replayWindow();
  const int64_t g = coordinator.prefixGranularity();
  // A replaying chunk needs its window plus one step of progress; a state group needs a whole
  // prefix page to checkpoint at.
  const int64_t replay = r > 0 ? r + std::max(g, r) : 0;
  const int64_t state = coordinator.HasMambaStateGroup() ? g : 0;
  // Widened because a window near the 32-bit limit would overflow the sum.
  return static_cast<int32_t>(
      std::min<int64_t>(std::max(replay, state), std::numeric_limits<int32_t>::max()));
}

int32_t PrefillChunkTokens(const CacheCoordinator& coordinator, int32_t start, bool replay,
                           int32_t remaining, int32_t budget, int32_t target) {
  const int32_t r = coordinator.replayWindow();
  // 64-bit so that a very negative budget cannot wrap when the replay is paid.
  int64_t left = budget;
  if (replay) {
    left -= coordinator.ReplayTokens(start);
  }
  if (left <= 0) {
    return 0;
  }
  const int32_t usable = static_cast<int32_t>(left);
  const int32_t m = std::min(remaining, usable);
  if (target > 0 || coordinator.HasMambaStateGroup()) {
    const int32_t k =
        AlignPrefillChunk(start, remaining, usable, coordinator.prefixGranularity(), target);
    if (k == 0) {
      return 0;
    }
    const int32_t w = ChunkKeepingFinalWindow(k, remaining, r);
    if (w > 0 || k == m) {
      return w;
    }
    // The aligned chunk would leave a final chunk shorter than the window, so take what the
    // budget allows instead.
  }
  return ChunkKeepingFinalWindow(m, remaining, r);
}

int32_t AlignPrefillChunk(int32_t start, int32_t remaining, int32_t budget,
                          int32_t prefix_granularity, int32_t target) {
  _assert(start >= 0 && remaining >= 0 && budget >= 0, "prefill positions must be non-negative");
  _assert(prefix_granularity > 0, "prefix_granularity must be > 0");
  int32_t k = std::min(remaining, budget);
  if (start < target) {
    k = std::min(k, target - start);
  }
  if (k == remaining) {
    return k;
  }
  const int32_t offset = start % prefix_granularity;
  if (offset == 0) {
    return k - k % prefix_granularity;
  }
  const int32_t to_boundary = prefix_granularity - offset;
  return to_boundary <= budget ? to_boundary : 0;
}

int32_t ChunkKeepingFinalWindow(int32_t chunk, int32_t remaining, int32_t replay_window) {
  _assert(chunk >= 0 && chunk <= remaining, "a chunk cannot exceed the unscheduled prompt");
  _assert(replay_window >= 0, "replay_window must be non-negative");
  if (chunk == remaining || replay_window <= remaining - chunk) {
    return chunk;
  }
  return std::max(0, remaining - replay_window);
}

}  // namespace vantrel
