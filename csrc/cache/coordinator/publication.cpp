// Publication of completed pages: registering a request's computed pages in the prefix index
// so that later probes find them, telling the listener and queueing host write-through.
#include <algorithm>
#include <limits>

#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {

namespace {

// Table slot of a page position given in pages of a coarser unit; out-of-range products are
// clamped so that the window checks reject them instead of wrapping.
int32_t SlotOf(int64_t pages_per_unit, int64_t unit) {
  const int64_t slot = pages_per_unit * unit;
  return static_cast<int32_t>(std::clamp<int64_t>(slot, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

void CacheCoordinator::CacheFullBlocks(std::span<BlockTable> tables,
                                       std::span<const std::string> hashes, uint64_t access_epoch,
                                       int32_t first_prefix_page, CacheBoundaryKind kind) {
  _assert(tables.size() == groups_.size(), "tables/groups size mismatch");
  if (hashes.empty()) {
    return;
  }
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    if (groups_[g].spec.replayable) {
      continue;  // nothing of it is ever cached
    }
    const int32_t per_page = prefix_granularity_ / geometries_[g].block_granularity();
    const std::size_t count = hashes.size() * static_cast<std::size_t>(per_page);
    cacheHashedBlocksForGroup(g, tables[g], hashes, 0, count, SlotOf(per_page, first_prefix_page),
                              access_epoch, kind, /*store=*/false, /*first_fresh=*/count);
  }
}

void CacheCoordinator::validateProgress(const RequestProgress& progress) {
  if (!progress.completed_pages) {
    return;
  }
  const CompletedPages& pages = *progress.completed_pages;
  _assert(pages.first_unpublished_page >= 0 &&
              static_cast<std::size_t>(pages.first_unpublished_page) < pages.page_hashes.size(),
          "completed page range must be non-empty");
  _assert(progress.computed_tokens.has_value(),
          "completed pages require the request's computed progress");
}

void CacheCoordinator::CacheCompletedBlocks(std::span<BlockTable> tables,
                                            const RequestProgress& progress,
                                            uint64_t access_epoch) {
  _assert(tables.size() == groups_.size(), "tables/groups size mismatch");
  _assert(progress.completed_pages.has_value(), "publication requires completed pages");
  validateProgress(progress);
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    cacheDeviceCompletedBlocksForGroup(g, tables[g], *progress.completed_pages, access_epoch);
  }
}

void CacheCoordinator::cacheDeviceCompletedBlocksForGroup(std::size_t group, BlockTable& table,
                                                          const CompletedPages& pages,
                                                          uint64_t access_epoch) {
  cacheCompletedBlocksForGroup<CacheTier::kDevice>(group, table, pages, access_epoch);
}

template <CacheTier T>
void CacheCoordinator::cacheCompletedBlocksForGroup(std::size_t group, BlockTable& table,
                                                    const CompletedPages& pages,
                                                    uint64_t access_epoch) {
  const CacheGroup& cache_group = groups_[group];
  if (cache_group.spec.replayable) {
    return;
  }
  const int32_t per_page = prefix_granularity_ / geometries_[group].block_granularity();
  const std::size_t num_pages = pages.page_hashes.size();
  const int32_t first = pages.first_unpublished_page;

  if (cache_group.matcher->IsPrefixClosed()) {
    // Callers validate the range first; this only keeps a stray call from reading past it.
    _assert(first >= 0 && static_cast<std::size_t>(first) <= num_pages,
            "completed page range must be non-empty");
    const std::span<const std::string> hashes =
        pages.page_hashes.subspan(static_cast<std::size_t>(first));
    cacheHashedBlocksForGroup(group, table, hashes, 0,
                              hashes.size() * static_cast<std::size_t>(per_page),
                              SlotOf(per_page, first), access_epoch, pages.boundary_kind,
                              pages.store_on_publish, /*first_fresh=*/0);
    return;
  }

  // Windowed groups keep only the pages right before a boundary: the end of the complete
  // pages for a sliding window, each new checkpoint for a recurrent state.
  const int64_t lookback = cache_group.matcher->BoundaryLookbackPages();
  CacheBoundaryKind kind = pages.boundary_kind;
  // The pages before `first` were published before: only the window's newest are new.
  const int64_t first_fresh_block = int64_t{per_page} * first;
  const auto publish_before = [&](std::size_t page) {
    const int64_t end = int64_t{per_page} * static_cast<int64_t>(page);
    const int64_t count = std::min(end, lookback);
    if (count == 0) {
      return;
    }
    const int64_t fresh = std::clamp<int64_t>(first_fresh_block - (end - count), 0, count);
    cacheHashedBlocksForGroup(
        group, table, pages.page_hashes.first(page), static_cast<std::size_t>(end - count),
        static_cast<std::size_t>(count), static_cast<int32_t>(end - count), access_epoch, kind,
        pages.store_on_publish, static_cast<std::size_t>(fresh));
  };
  if (cache_group.spec.kind != AttnKind::kMambaState) {
    publish_before(num_pages);
    return;
  }
  kind = pages.state_boundary_kind.value_or(pages.boundary_kind);
  if (kind == CacheBoundaryKind::kInterior) {
    return;
  }
  // Every checkpoint is checked before any is published.
  for (const int32_t position : pages.state_boundaries) {
    _assert(position > 0 && position % prefix_granularity_ == 0,
            "materialized state boundary must be positive and prefix-aligned");
  }
  for (const int32_t position : pages.state_boundaries) {
    const int32_t page = position / prefix_granularity_;
    if (first < page && static_cast<std::size_t>(page) <= num_pages) {
      publish_before(static_cast<std::size_t>(page));
    }
  }
}

template <CacheTier T, typename RegisterRun>
void CacheCoordinator::publishRun(std::size_t group, BlockTable& table, std::size_t first_slot,
                                  std::size_t count, bool store, RegisterRun&& register_run) {
  CacheGroup& cache_group = groups_[group];
  constexpr bool kDevice = T == CacheTier::kDevice;
  const bool queue = kDevice && host_write_through_ &&
                     (cache_group.spec.kind == AttnKind::kSlidingWindow || store);
  const bool report = kDevice && static_cast<bool>(mutation_listener);

  PrefixCacheIndex::NewlyIndexed newly_indexed;
  {
    // Registration may switch a page for an equal one already indexed, on another shard: the
    // table's shard count leaves the window out meanwhile and takes it back as it ends up,
    // failure or not.
    struct CountBack {
      BlockTable& table;
      std::size_t begin;
      std::size_t end;
      ~CountBack() { table.AdjustShardLoads(begin, end, +1); }
    };
    table.AdjustShardLoads(first_slot, first_slot + count, -1);
    const CountBack count_back{table, first_slot, first_slot + count};
    register_run(queue || report ? &newly_indexed : nullptr);
  }
  // The listener must see every page held only by its owners, not by this list.
  for (auto& indexed : newly_indexed) {
    indexed.second.reset();
  }
  for (auto& indexed : newly_indexed) {
    if (report) {
      mutation_listener(indexed.first, CacheMutation::kStored);
    }
    if (queue) {
      pending_stores_.push_back(std::move(indexed.first));
    } else {
      cache_group.index.RecycleKey(std::move(indexed.first));
    }
  }
}

template <CacheTier T>
void CacheCoordinator::cacheFullBlocksForGroup(std::size_t group, BlockTable& table,
                                               std::span<const CacheKey> keys, int32_t first_slot,
                                               uint64_t access_epoch, CacheBoundaryKind kind,
                                               bool store) {
  CacheGroup& cache_group = groups_[group];
  if (cache_group.spec.replayable) {
    return;
  }
  // A count beyond 32 bits cannot fit any table; saturate so the window check says so.
  const uint32_t count = static_cast<uint32_t>(
      std::min<std::size_t>(keys.size(), std::numeric_limits<uint32_t>::max()));
  std::span<CacheBlockRef> blocks = cache_group.allocator.BlocksToPublish(table, first_slot, count);
  publishRun<T>(group, table, static_cast<std::size_t>(first_slot), blocks.size(), store,
                [&](PrefixCacheIndex::NewlyIndexed* newly_indexed) {
                  cache_group.index.RegisterFullBlocks(tierPool<T>(), blocks, keys, access_epoch,
                                                       first_slot, kind, newly_indexed);
                });
}

void CacheCoordinator::cacheHashedBlocksForGroup(std::size_t group, BlockTable& table,
                                                 std::span<const std::string> hashes,
                                                 std::size_t first_key, std::size_t count,
                                                 int32_t first_slot, uint64_t access_epoch,
                                                 CacheBoundaryKind kind, bool store,
                                                 std::size_t first_fresh) {
  CacheGroup& cache_group = groups_[group];
  if (cache_group.spec.replayable) {
    return;
  }
  const std::size_t per_page =
      static_cast<std::size_t>(prefix_granularity_ / geometries_[group].block_granularity());
  _assert(count <= hashes.size() * per_page - std::min(first_key, hashes.size() * per_page),
          "one key per published block");
  const uint32_t run =
      static_cast<uint32_t>(std::min<std::size_t>(count, std::numeric_limits<uint32_t>::max()));
  std::span<CacheBlockRef> blocks = cache_group.allocator.BlocksToPublish(table, first_slot, run);
  _assert(first_slot >= 0, "first_logical_block must be >= 0");
  const BlockPool& pool = *device_pool_;
  const uint32_t group_id = static_cast<uint32_t>(group);
  publishRun<CacheTier::kDevice>(
      group, table, static_cast<std::size_t>(first_slot), blocks.size(), store,
      [&](PrefixCacheIndex::NewlyIndexed* newly_indexed) {
        // Block first_key + i is page (first_key + i) / per_page at that page's offset, walked
        // without dividing per block.
        std::size_t page = first_key / per_page;
        auto offset = static_cast<int32_t>(first_key % per_page);
        const auto last_offset = static_cast<int32_t>(per_page) - 1;
        CacheKey& key = publish_key_;
        // The text of the page last hashed, which the next pages of its prefix page share.
        std::size_t hashed_page = hashes.size();
        std::size_t text_hash = 0;
        PrefixCacheIndex::LocationRefresher refresh(cache_group.index, pool);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
          // A null page has nothing to publish; a page indexed where it sits is only refreshed.
          if (blocks[i] &&
              (i >= first_fresh || !refresh(blocks[i], hashes[page], offset, access_epoch, kind))) {
            if (hashed_page != page) {
              text_hash = std::hash<std::string>{}(hashes[page]);
              hashed_page = page;
            }
            key.reserved = 0;
            key.group_id = group_id;
            key.content_hash.assign(hashes[page]);
            key.page_offset = offset;
            cache_group.index.RegisterHashed(pool, blocks[i], key, text_hash, access_epoch,
                                             first_slot + static_cast<int32_t>(i), kind,
                                             newly_indexed);
          }
          if (offset == last_offset) {
            offset = 0;
            ++page;
          } else {
            ++offset;
          }
        }
      });
}

template void CacheCoordinator::cacheFullBlocksForGroup<CacheTier::kDevice>(
    std::size_t, BlockTable&, std::span<const CacheKey>, int32_t, uint64_t, CacheBoundaryKind,
    bool);
template void CacheCoordinator::cacheCompletedBlocksForGroup<CacheTier::kDevice>(
    std::size_t, BlockTable&, const CompletedPages&, uint64_t);

void CacheCoordinator::CacheDeviceBlock(CacheBlockRef& block, const CacheKey& key) {
  _assert(static_cast<bool>(block), "CacheDeviceBlock requires a destination block");
  _assert(key.group_id < groups_.size(), "CacheDeviceBlock group id out of range");
  const uint64_t epoch = ++access_epoch_;
  const bool report = static_cast<bool>(mutation_listener);
  PrefixCacheIndex::NewlyIndexed newly_indexed;
  groups_[key.group_id].index.Register(*device_pool_, block, key, epoch, -1,
                                       CacheBoundaryKind::kInterior,
                                       report ? &newly_indexed : nullptr);
  for (auto& [indexed_key, indexed_block] : newly_indexed) {
    indexed_block.reset();
    mutation_listener(indexed_key, CacheMutation::kStored);
  }
}

void CacheCoordinator::CacheHostBlock(CacheBlockRef& block, const CacheKey& key) {
  _assert(host_pool_ != nullptr, "CacheHostBlock requires a host pool");
  _assert(key.group_id < groups_.size(), "CacheHostBlock group id out of range");
  const uint64_t epoch = ++access_epoch_;
  groups_[key.group_id].index.Register(*host_pool_, block, key, epoch, -1,
                                       CacheBoundaryKind::kInterior);
  rememberStorageKey(key);
}

}  // namespace vantrel
