#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/core/cache_block_ref.h"
#include "cache/prefix/cache_key.h"
#include "cache/tier/block_transfer.h"
#include "cache/tier/store_key_set.h"
#include "cache/tier/transfer.h"

namespace vantrel {

class CacheCoordinator;

// Whether a write-back keeps its device sources pinned until it completes.
enum class StoreSourceGuard : uint8_t {
  kPinned = 0,
  // Retraction frees the sources at once; the caller copies them before anything reuses them.
  kBestEffort = 1,
};

// Books of the page copies between the device and host tiers: each operation gets an id, holds
// the pages at both ends until the caller reports it done, and publishes what it copied then.
class TierTransferManager {
 public:
  struct StoreTicket {
    CacheKey key;
    // Empty for a best-effort store.
    CacheBlockRef device;
    CacheBlockRef host;
  };
  struct InFlightWriteBack {
    StoreSourceGuard guard = StoreSourceGuard::kPinned;
    std::vector<StoreTicket> tickets;
  };
  struct InFlightLoadBack {
    std::vector<BlockTransfer> transfers;
    // Per transfer, the key its destination was indexed under when the load started: host hits
    // are published before their content arrives, and a failed load must take them back.
    std::vector<std::optional<CacheKey>> published;
  };

  explicit TierTransferManager(CacheCoordinator& coordinator);
  TierTransferManager(const TierTransferManager&) = delete;
  TierTransferManager& operator=(const TierTransferManager&) = delete;

  // Drains the coordinator's store queue into one write-back; none when nothing is left to copy.
  // Keys of a content hash among `computing` (sorted) go back to the queue: a forward is still
  // writing that content, and a copy taken now could hold anything.
  std::optional<WriteBackOperation> StartPendingStores(
      StoreSourceGuard guard, std::span<const std::string_view> computing = {});
  // Publishes the host copies; an id not in flight is ignored.
  void CompleteWriteBack(uint32_t op_id);
  bool HasPinnedStoresInFlight() const;

  LoadBackOperation StartPrefixLoad(std::vector<BlockTransfer> transfers);
  // On success publishes the pages that came from outside storage; on failure withdraws the
  // destinations published ahead of the load. An id not in flight is ignored.
  void CompleteLoadBack(uint32_t op_id, bool success);

  bool HasTransfersInFlight() const {
    return !write_backs_in_flight_.empty() || !load_backs_in_flight_.empty();
  }
  bool HasLoadBacksInFlight() const { return !load_backs_in_flight_.empty(); }

  // Read access.
  const std::unordered_map<uint32_t, InFlightWriteBack>& writeBacksInFlight() const {
    return write_backs_in_flight_;
  }
  const std::unordered_map<uint32_t, InFlightLoadBack>& loadBacksInFlight() const {
    return load_backs_in_flight_;
  }
  uint32_t nextOpId() const { return next_op_id_; }

 private:
  LoadBackOperation startLoadBack(std::vector<BlockTransfer> transfers);
  std::vector<CacheTransfer> resolveTransfers(std::span<const BlockTransfer> transfers) const;
  int32_t kernelPageId(uint32_t group, const CacheBlockRef& block) const;

  CacheCoordinator& coordinator_;
  std::unordered_map<uint32_t, InFlightWriteBack> write_backs_in_flight_;
  std::unordered_map<uint32_t, InFlightLoadBack> load_backs_in_flight_;
  // Shared by both kinds, so ids never repeat across them; wraps only after 2^32 operations.
  uint32_t next_op_id_ = 0;
  // StartPendingStores' keys already on their way, kept so that its room is reused.
  StoreKeySet storing_;
};

}  // namespace vantrel
