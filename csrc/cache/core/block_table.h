#pragma once

#include <cstdint>
#include <vector>

#include "cache/core/cache_block_ref.h"

namespace vantrel {

// One request's pages in one cache group. Entry i holds the request's tokens from
// i x page size on; an empty handle is the null page.
struct BlockTable {
  std::vector<CacheBlockRef> blocks;
  // Token slots at the tail that are allocated but not yet used.
  int32_t reserved_tokens = 0;
  // Leading entries already made null (left a sliding window, or never needed).
  int32_t leading_null_blocks = 0;

  // Moves the handle at `index` out and leaves the null page in its place.
  CacheBlockRef EvictToNull(int32_t index);
};

}  // namespace vantrel
