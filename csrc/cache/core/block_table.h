#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cache/core/cache_block_ref.h"

namespace vantrel {

// One request's pages in one cache group. Entry i holds the request's tokens from
// i x page size on; an empty handle is the null page.
struct BlockTable {
  // How many of the table's pages sit on each shard of their group (slot modulo the shard
  // count), so that admission spreads new pages without recounting the whole table. Entries
  // [0, counted) are counted in `loads`; `storage` is where they were when counted.
  struct ShardLoads {
    std::vector<int> loads;
    std::size_t counted = 0;
    const CacheBlockRef* storage = nullptr;
  };

  std::vector<CacheBlockRef> blocks;
  // Token slots at the tail that are allocated but not yet used.
  int32_t reserved_tokens = 0;
  // Leading entries already made null (left a sliding window, or never needed).
  int32_t leading_null_blocks = 0;
  // Kept by the coordinator's operations and by EvictToNull; recounted from scratch whenever the
  // entries were replaced as a whole (their storage moved or the table got shorter than what was
  // counted). Code that changes an entry in place by other means calls ForgetShardLoads().
  ShardLoads shard_loads = {};

  // Moves the handle at `index` out and leaves the null page in its place.
  CacheBlockRef EvictToNull(int32_t index);

  // The table's pages per shard for `shard_count` shards, counting only what was appended since
  // the last count when the count still describes the table.
  std::span<const int> CountShardLoads(int32_t shard_count);
  // Counts the entries the caller appended right after CountShardLoads, wherever the appending
  // moved the storage to (the entries counted before are the same handles, moved).
  void CountAppendedShardLoads();
  // Whether shard_loads describes entries [0, counted) of the table as it is.
  bool ShardLoadsCurrent() const {
    return !shard_loads.loads.empty() && shard_loads.storage == blocks.data() &&
           shard_loads.counted <= blocks.size();
  }
  // Adds `delta` to the loads of the counted, non-null entries in [begin, end); for callers that
  // replace handles in place (publication switches a duplicate page to the indexed one).
  void AdjustShardLoads(std::size_t begin, std::size_t end, int delta);
  // Drops the count; the next CountShardLoads recounts the whole table.
  void ForgetShardLoads() {
    shard_loads.loads.clear();
    shard_loads.counted = 0;
    shard_loads.storage = nullptr;
  }
};

}  // namespace vantrel
