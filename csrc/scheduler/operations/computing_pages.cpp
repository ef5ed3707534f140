// Host stores wait for the forwards that compute their pages: a copy taken while a forward
// that has not reported is still writing the page could hold anything.
#include <algorithm>
#include <string_view>
#include <vector>

#include "scheduler/operations/forward_helpers.h"
#include "scheduler/scheduler.h"

namespace vantrel {

namespace {

// The content hashes of the request's prefix pages that a forward in flight computes and has
// not reported, with their page numbers: whatever group caches a page of them, under whatever
// table, holds its content only once that forward has reported. The hashes stay in the
// request's progress record.
template <typename Visit>
void ForEachUnreportedPrefixPage(const Request& request, int32_t prefix_granularity,
                                 Visit&& visit) {
  if (!InForwardState(request)) {
    return;
  }
  const fsm::ForwardResources& resources = request.forwardResources();
  const int32_t begin = resources.reported_tokens;
  const int32_t end = resources.PlannedEnd();
  if (resources.planned.empty() || end <= begin) {
    return;
  }
  const std::vector<std::string>& hashes = resources.cache_progress.page_hashes;
  const auto last =
      std::min(hashes.size(), static_cast<std::size_t>((end - 1) / prefix_granularity) + 1);
  for (auto page = static_cast<std::size_t>(begin / prefix_granularity); page < last; ++page) {
    visit(hashes[page], page);
  }
}

}  // namespace

std::vector<std::string_view> Scheduler::computingPrefixPages() const {
  std::vector<std::string_view> hashes;
  for (const std::unique_ptr<Request>& request : requests) {
    ForEachUnreportedPrefixPage(*request, config.prefix_granularity,
                                [&](const std::string& hash, std::size_t) {
                                  hashes.push_back(hash);
                                });
  }
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

void Scheduler::withdrawUnreportedPages(Request& request) {
  // Once the request is gone nothing tells when, or whether, those forwards wrote the pages
  // that planning ahead of their results published. A page that another request computed and
  // reported stays: its entry holds what that forward wrote, or the copy publication switched
  // it onto, which it reads now.
  const auto reported_elsewhere = [&](const std::string& hash, std::size_t page) {
    const int64_t end = (static_cast<int64_t>(page) + 1) * config.prefix_granularity;
    return std::any_of(requests.begin(), requests.end(), [&](const auto& other) {
      if (other.get() == &request || !InForwardState(*other)) {
        return false;
      }
      const fsm::ForwardResources& resources = other->forwardResources();
      const std::vector<std::string>& hashes = resources.cache_progress.page_hashes;
      return page < hashes.size() && resources.reported_tokens >= end && hashes[page] == hash;
    });
  };
  std::vector<std::string> hashes;
  ForEachUnreportedPrefixPage(request, config.prefix_granularity,
                              [&](const std::string& hash, std::size_t page) {
                                if (!reported_elsewhere(hash, page)) {
                                  hashes.push_back(hash);
                                }
                              });
  if (hashes.empty()) {
    return;
  }
  const BlockPool& pool = coordinator.devicePool();
  for (const CacheKey& key : coordinator.ExpandPrefixKeys(hashes)) {
    const PrefixCacheIndex& index = coordinator.groups()[key.group_id].index;
    if (index.Entries(pool) == nullptr) {
      continue;
    }
    if (const PrefixCacheIndex::CacheEntry* entry = index.Find(pool, key)) {
      coordinator.WithdrawDeviceBlock(key.group_id, entry->block->location(), key);
    }
  }
}

std::optional<WriteBackOperation> Scheduler::startPendingStores(StoreSourceGuard guard) {
  if (coordinator.pendingStores().empty()) {
    return std::nullopt;
  }
  const std::vector<std::string_view> computing = computingPrefixPages();
  return transfer_manager.StartPendingStores(guard, computing);
}

}  // namespace vantrel
