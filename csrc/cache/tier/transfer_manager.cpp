/*
 * Moves pages between the device and host tiers as numbered operations. StartPendingStores turns
 * queued store keys into one write-back and keeps its tickets until CompleteWriteBack indexes the
 * host pages under their keys. StartPrefixLoad builds a load-back, noting which destination device
 * pages the index already lists. CompleteLoadBack indexes the loaded pages on success and
 * withdraws those listed entries on failure. Both kinds draw ids from one counter, and the
 * in-flight maps hold the page references until completion.
 */
#include "cache/tier/transfer_manager.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "cache/coordinator/cache_coordinator.h"
#include "common/check.h"

namespace vantrel {

TierTransferManager::TierTransferManager(CacheCoordinator& coordinator)
    : coordinator_(coordinator) {}

int32_t TierTransferManager::kernelPageId(uint32_t group, const CacheBlockRef& block) const {
  // A group's host and device pages share its packing, so one allocator resolves both tiers.
  return coordinator_.groups()[group].allocator.ResolveCacheBlockId(block->location());
}

// Returns nothing when the queue is empty, when no key needs storing, or when the host tier
// supplied no page for any key.
std::optional<WriteBackOperation> TierTransferManager::StartPendingStores(
    StoreSourceGuard guard, std::span<const std::string_view> computing) {
  std::vector<CacheKey> pending = coordinator_.TakePendingStores();
  if (pending.empty()) {
    return std::nullopt;
  }
  // Keys already on their way to the host, whatever the guard of their store, then the queued
  // keys as they come. The set holds them by address, so the queued keys stay where they are
  // until the walk is over.
  std::size_t in_flight = 0;
  for (const auto& [id, write_back] : write_backs_in_flight_) {
    in_flight += write_back.tickets.size();
  }
  // Sized for every in-flight key plus every queued one, the most it can receive in this call.
  storing_.clear(in_flight + pending.size());
  for (const auto& [id, write_back] : write_backs_in_flight_) {
    for (const StoreTicket& ticket : write_back.tickets) {
      storing_.insert(ticket.key, CacheKeyHash{}(ticket.key));
    }
  }

  struct Source {
    // Index into `pending`.
    std::size_t key = 0;
    CacheBlockRef device;
  };
  std::vector<Source> sources;
  std::vector<uint32_t> group_ids;
  std::vector<std::size_t> deferred;
  sources.reserve(pending.size());
  group_ids.reserve(pending.size());
  // The pages of one prefix page are queued together: their text is hashed once.
  std::vector<std::size_t> hashes(pending.size());
  const std::string* digested = nullptr;
  std::size_t digest = 0;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    const CacheKey& key = pending[k];
    if (digested == nullptr || *digested != key.content_hash) {
      digest = std::hash<std::string>{}(key.content_hash);
      digested = &key.content_hash;
    }
    hashes[k] = CacheKeyHash::Combine(key, digest);
  }
  // A large host tier's index is far bigger than the core's caches: each lookup's first slot
  // starts loading a few keys ahead of it.
  constexpr std::size_t kSlotsAhead = 8;
  // Warms the first eight lookups before the loop; each iteration then warms key k + 8, so the
  // last eight iterations start no load.
  for (std::size_t k = 0; k < std::min(kSlotsAhead, pending.size()); ++k) {
    coordinator_.PrefetchHostCachedBlock(pending[k], hashes[k]);
  }
  for (std::size_t k = 0; k < pending.size(); ++k) {
    if (k + kSlotsAhead < pending.size()) {
      coordinator_.PrefetchHostCachedBlock(pending[k + kSlotsAhead], hashes[k + kSlotsAhead]);
    }
    const CacheKey& key = pending[k];
    const std::size_t hash = hashes[k];
    // Skipped: keys the host tier already caches, keys of an in-flight store, and repeats within
    // this queue, since insert returns false for an equal key already in storing_.
    if (coordinator_.ContainsHostCachedBlock(key, hash) || !storing_.insert(key, hash)) {
      continue;
    }
    // `computing` must be sorted for binary_search. A key whose content is still being computed is
    // queued again instead of being copied now.
    if (std::binary_search(computing.begin(), computing.end(),
                           std::string_view(key.content_hash))) {
      deferred.push_back(k);
      continue;
    }
    CacheBlockRef device = coordinator_.AcquireDeviceCachedBlock(key, hash);
    if (!device) {
      continue;  // evicted since it was queued
    }
    group_ids.push_back(key.group_id);
    sources.push_back(Source{k, std::move(device)});
  }
  // Deferred positions never enter `sources`, so moving their keys out leaves every key that
  // `sources` points at intact.
  if (!deferred.empty()) {
    std::vector<CacheKey> later;
    later.reserve(deferred.size());
    for (const std::size_t k : deferred) {
      later.push_back(std::move(pending[k]));
    }
    coordinator_.DeferPendingStores(std::move(later));
  }
  if (sources.empty()) {
    return std::nullopt;
  }

  // Returns one host block per source, in the order of group_ids. A null block marks a group whose
  // host tier had no page to give; `allocated` counts the non-null ones.
  CacheCoordinator::HostAllocationBatch hosts = coordinator_.AcquireHostBlocks(group_ids);
  _assert(hosts.blocks.size() == sources.size(), "Host allocation result must stay aligned");
  const bool pinned = guard == StoreSourceGuard::kPinned;
  std::vector<CacheTransfer> transfers;
  InFlightWriteBack entry{guard, {}};
  transfers.reserve(hosts.allocated);
  entry.tickets.reserve(hosts.allocated);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    CacheBlockRef& host = hosts.blocks[i];
    if (!host) {
      continue;  // the host tier is full of pinned pages; this key is not stored
    }
    Source& source = sources[i];
    // The transfer copies the content hash before the key is moved into the ticket, so this order
    // must stay.
    CacheKey& key = pending[source.key];
    const uint32_t group = key.group_id;
    const int32_t src_page = kernelPageId(group, source.device);
    const int32_t dst_page = kernelPageId(group, host);
    transfers.push_back(
        CacheTransfer{group, src_page, dst_page, key.content_hash, key.page_offset, false});
    // Only a pinned store keeps the device source held until completion; otherwise its reference
    // is dropped here.
    entry.tickets.push_back(StoreTicket{
        std::move(key), pinned ? std::move(source.device) : CacheBlockRef{}, std::move(host)});
  }
  // When every host block was null, no op id is used and the acquired references are dropped here.
  if (transfers.empty()) {
    return std::nullopt;
  }

  // The counter is shared with load-backs, so write-back and load-back ids never coincide while it
  // does not wrap.
  const uint32_t op_id = next_op_id_++;
  const bool inserted = write_backs_in_flight_.try_emplace(op_id, std::move(entry)).second;
  _assert(inserted, "duplicate store op id");
  return WriteBackOperation{op_id, std::move(transfers), pinned};
}

void TierTransferManager::CompleteWriteBack(uint32_t op_id) {
  // An unknown or already completed id is ignored.
  auto node = write_backs_in_flight_.extract(op_id);
  if (node.empty()) {
    return;
  }
  for (StoreTicket& ticket : node.mapped().tickets) {
    // Each host page is indexed under its key; the tickets, and with them any pinned device
    // source, are released when `node` goes out of scope.
    coordinator_.CacheHostBlock(ticket.host, ticket.key);
  }
}

bool TierTransferManager::HasPinnedStoresInFlight() const {
  return std::any_of(
      write_backs_in_flight_.begin(), write_backs_in_flight_.end(),
      [](const auto& item) { return item.second.guard == StoreSourceGuard::kPinned; });
}

// The host source of a copy not fetched from storage must still be indexed when the load is
// emitted.
LoadBackOperation TierTransferManager::StartPrefixLoad(std::vector<BlockTransfer> transfers) {
  _assert(!transfers.empty(), "prefix load requires at least one block transfer");
  for (const BlockTransfer& transfer : transfers) {
    // A fetched page is a fresh host page that is indexed only once its load succeeds.
    if (!transfer.prefetch_from_storage) {
      _assert(transfer.host && coordinator_.IsHostCachedBlock(transfer.host->location()),
              "pinned Host block lost its cache entry before load emission");
    }
  }
  return startLoadBack(std::move(transfers));
}

LoadBackOperation TierTransferManager::startLoadBack(std::vector<BlockTransfer> transfers) {
  // Resolving first also asserts that every device reference is non-null before the loop below
  // dereferences it.
  std::vector<CacheTransfer> resolved = resolveTransfers(transfers);
  InFlightLoadBack entry;
  entry.published.reserve(transfers.size());
  const BlockPool& device_pool = coordinator_.devicePool();
  for (const BlockTransfer& transfer : transfers) {
    // published[i] holds the key the index already lists for destination i, so that a failed load
    // can withdraw exactly those entries.
    const PrefixCacheIndex::CacheEntry* indexed =
        coordinator_.groups()[transfer.group_id].index.FindAt(device_pool,
                                                              transfer.device->location());
    entry.published.push_back(indexed != nullptr ? std::optional<CacheKey>(indexed->key)
                                                 : std::nullopt);
  }
  // The references move into the entry and stay held until CompleteLoadBack erases it.
  entry.transfers = std::move(transfers);

  const uint32_t op_id = next_op_id_++;
  const bool inserted = load_backs_in_flight_.try_emplace(op_id, std::move(entry)).second;
  _assert(inserted, "duplicate loadback op id");
  return LoadBackOperation{op_id, std::move(resolved)};
}

std::vector<CacheTransfer> TierTransferManager::resolveTransfers(
    std::span<const BlockTransfer> transfers) const {
  std::vector<CacheTransfer> resolved;
  resolved.reserve(transfers.size());
  for (const BlockTransfer& transfer : transfers) {
    _assert(transfer.host && transfer.device,
            "cache transfer requires pinned source and destination blocks");
    _assert(transfer.group_id < coordinator_.groups().size(),
            "cache transfer group id out of range");
    const int32_t src_page = kernelPageId(transfer.group_id, transfer.host);
    const int32_t dst_page = kernelPageId(transfer.group_id, transfer.device);
    // Host page as source, device page as destination; a transfer with the empty key yields an
    // empty content hash and offset 0.
    resolved.push_back(CacheTransfer{transfer.group_id, src_page, dst_page,
                                     transfer.key.content_hash, transfer.key.page_offset,
                                     transfer.prefetch_from_storage});
  }
  return resolved;
}

void TierTransferManager::CompleteLoadBack(uint32_t op_id, bool success) {
  const auto it = load_backs_in_flight_.find(op_id);
  if (it == load_backs_in_flight_.end()) {
    return;
  }
  InFlightLoadBack& entry = it->second;
  if (success) {
    for (BlockTransfer& transfer : entry.transfers) {
      // A page fetched from outside storage joins the host index only once its load succeeds.
      if (transfer.prefetch_from_storage && transfer.host) {
        coordinator_.CacheHostBlock(transfer.host, transfer.key);
      }
      // An empty content hash means outside storage is off, so the device page is not indexed
      // here.
      if (transfer.device && !transfer.key.content_hash.empty()) {
        coordinator_.CacheDeviceBlock(transfer.device, transfer.key);
      }
    }
  } else {
    // The destinations never received their content: later requests must not take them as
    // device hits, and the listener hears that they left.
    for (std::size_t i = 0; i < entry.transfers.size(); ++i) {
      const BlockTransfer& transfer = entry.transfers[i];
      // Only destinations that the index listed when the load started are withdrawn, under the key
      // recorded then.
      if (entry.published[i] && transfer.device) {
        coordinator_.WithdrawDeviceBlock(transfer.group_id, transfer.device->location(),
                                         *entry.published[i]);
      }
    }
  }
  // Erasing drops the held host and device references, releasing both pages.
  load_backs_in_flight_.erase(it);
}

}  // namespace vantrel
