#pragma once

#include <cstdint>

namespace vantrel {

class CacheCoordinator;

// How many tokens one prefill chunk takes. In all of these, start is the number of the
// request's tokens already computed, remaining the tokens still to prefill, budget the step's
// token budget left and target a promotion boundary the chunk should stop at (0: none).

// Prefill tokens the Fused planner holds back from decodes when it mixes the two.
int32_t MinPrefillChunkTokens(const CacheCoordinator& coordinator);

// Chunk tokens for the next prefill of a request; 0 when nothing can be scheduled. With
// `replay`, the tokens re-fed for replayable groups are paid from the budget first.
int32_t PrefillChunkTokens(const CacheCoordinator& coordinator, int32_t start, bool replay,
                           int32_t remaining, int32_t budget, int32_t target);

// The chunk limited by the target and cut to end on a prefix-page boundary; the prompt's last
// chunk is never cut.
int32_t AlignPrefillChunk(int32_t start, int32_t remaining, int32_t budget,
                          int32_t prefix_granularity, int32_t target);

// Shortens a chunk so that the prompt's last chunk still holds the whole replay window.
int32_t ChunkKeepingFinalWindow(int32_t chunk, int32_t remaining, int32_t replay_window);

}  // namespace vantrel
