// Host stores wait for the forwards that compute their pages: a copy taken while a forward
// that has not reported is still writing the page could hold anything.
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "scheduler/operations/forward_helpers.h"
#include "scheduler/scheduler.h"

namespace vantrel {

namespace {

// Calls `visit(group, page)` for every page of the request that a forward in flight writes
// and that has not reported.
template <typename Visit>
void ForEachUnreportedPage(const fsm::ForwardResources& resources,
                           const std::vector<GroupGeometry>& geometries, Visit&& visit) {
  const int32_t begin = resources.reported_tokens;
  const int32_t end = resources.PlannedEnd();
  if (resources.planned.empty() || end <= begin) {
    return;
  }
  for (std::size_t g = 0; g < resources.block_tables.size(); ++g) {
    const std::vector<CacheBlockRef>& blocks = resources.block_tables[g].blocks;
    const int32_t page = geometries[g].block_granularity();
    const auto last = std::min(blocks.size(), static_cast<std::size_t>((end - 1) / page) + 1);
    for (auto j = static_cast<std::size_t>(begin / page); j < last; ++j) {
      if (blocks[j]) {
        visit(static_cast<uint32_t>(g), blocks[j]);
      }
    }
  }
}

}  // namespace

std::vector<const CacheBlock*> Scheduler::computingPages() const {
  std::vector<const CacheBlock*> pages;
  for (const std::unique_ptr<Request>& request : requests) {
    if (InForwardState(*request)) {
      ForEachUnreportedPage(request->forwardResources("computingPages"), coordinator.geometries(),
                            [&](uint32_t, const CacheBlockRef& page) { pages.push_back(&*page); });
    }
  }
  std::sort(pages.begin(), pages.end(), std::less<const CacheBlock*>());
  return pages;
}

void Scheduler::withdrawUnreportedPages(Request& request) {
  if (!InForwardState(request)) {
    return;
  }
  // Once the request is gone nothing tells when, or whether, those forwards wrote the pages
  // that planning ahead of their results published.
  const BlockPool& pool = coordinator.devicePool();
  std::vector<std::pair<uint32_t, CacheKey>> indexed;
  ForEachUnreportedPage(request.forwardResources("withdrawUnreportedPages"),
                        coordinator.geometries(), [&](uint32_t group, const CacheBlockRef& page) {
                          const PrefixCacheIndex::CacheEntry* entry =
                              coordinator.groups()[group].index.FindAt(pool, page->location());
                          if (entry != nullptr && &*entry->block == &*page) {
                            indexed.emplace_back(group, entry->key);
                          }
                        });
  for (const auto& [group, key] : indexed) {
    const PrefixCacheIndex::CacheEntry* entry = coordinator.groups()[group].index.Find(pool, key);
    if (entry != nullptr) {
      coordinator.WithdrawDeviceBlock(group, entry->block->location(), key);
    }
  }
}

std::optional<WriteBackOperation> Scheduler::startPendingStores(StoreSourceGuard guard) {
  if (coordinator.pendingStores().empty()) {
    return std::nullopt;
  }
  const std::vector<const CacheBlock*> computing = computingPages();
  return transfer_manager.StartPendingStores(guard, computing);
}

}  // namespace vantrel
