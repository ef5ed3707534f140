#pragma once

#include <cstdint>

#include "cache/core/cache_block_ref.h"
#include "cache/prefix/cache_key.h"

namespace vantrel {

// One host-to-device page copy. It holds both pages, so neither can be evicted or handed out
// again before the load completes and the transfer is dropped.
struct BlockTransfer {
  uint32_t group_id = 0;
  // Source: a cached host page, or a fresh one that outside storage fills first.
  CacheBlockRef host;
  // Destination: the new device page, which the request's block table holds as well.
  CacheBlockRef device;
  // The page's key when outside storage is on; the empty key otherwise.
  CacheKey key;
  bool prefetch_from_storage = false;
};

}  // namespace vantrel
