#pragma once

#include <compare>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cache/core/block_pool.h"
#include "cache/core/cache_block_location.h"
#include "cache/core/cache_block_ref.h"
#include "cache/prefix/cache_boundary_kind.h"
#include "cache/prefix/cache_key.h"

namespace vantrel {

struct GroupPrefixProbe;
class PrefixWatch;

// The pages a prefix match acquired: one slot per probed key, empty where no page is needed.
struct PrefixMatch {
  std::vector<CacheBlockRef> blocks;
};

// One cache group's cached pages on every tier it has pages on. Each entry holds a handle, so an
// indexed page stays occupied until it is evicted; a handle whose use count is 1 is unpinned.
class PrefixCacheIndex {
 public:
  // Least recently used first; ties go to the lower LCM block id, then the lower slot.
  struct EvictionOrder {
    uint64_t access_epoch = 0;
    CacheBlockLocation location;

    friend std::strong_ordering operator<=>(const EvictionOrder& a, const EvictionOrder& b) {
      if (const auto c = a.access_epoch <=> b.access_epoch; c != 0) {
        return c;
      }
      if (const auto c = a.location.lcm_block_id <=> b.location.lcm_block_id; c != 0) {
        return c;
      }
      return a.location.slot <=> b.location.slot;
    }
    friend bool operator==(const EvictionOrder&, const EvictionOrder&) = default;
  };

  // The eviction order split by pin state: every entry whose page only the index holds comes
  // before every pinned one, and each part is in eviction order.
  struct PinOrder {
    bool pinned = false;
    EvictionOrder order;

    friend std::strong_ordering operator<=>(const PinOrder&, const PinOrder&) = default;
    friend bool operator==(const PinOrder&, const PinOrder&) = default;
  };

  struct CacheEntry;
  using EntryList = std::list<CacheEntry>;
  using EntryPosition = EntryList::iterator;
  using EvictionMap = std::map<EvictionOrder, EntryPosition>;
  using PinOrderMap = std::map<PinOrder, EntryPosition>;

  struct CacheEntry {
    CacheKey key;
    CacheBlockRef block;
    uint64_t access_epoch = 0;
    // Position in the block table of the publishing request; -1 when registered outside one.
    int32_t logical_block = -1;
    CacheBoundaryKind boundary_kind = CacheBoundaryKind::kInterior;
    // Set once a prefix match has acquired the entry.
    bool reused = false;
    // The entry's nodes in its pool's eviction order and pin order, kept by the index so that
    // it re-keys and erases them without searching; meaningless outside the index's own list.
    EvictionMap::iterator eviction_node = {};
    PinOrderMap::iterator pin_node = {};
  };

  // One pool's entries; every entry is reachable from each of the four maps.
  struct CacheEntries final : PinWatcher {
    EntryList entries;  // registration order
    std::unordered_map<CacheKey, EntryPosition, CacheKeyHash> by_key;
    std::unordered_map<CacheBlockLocation, EntryPosition, CacheBlockLocationHash> by_location;
    EvictionMap eviction_order;
    // Every entry under (pinned, access epoch, location), so that eviction walks only the
    // unpinned ones. Kept up to date as pins come and go: each indexed page tells its entries
    // when its count moves between 1 and 2.
    PinOrderMap pin_order;
    // Entries whose page only the index holds: the unpinned part of pin_order.
    std::size_t unpinned = 0;
    // Counts every change to the entries, their stamps, flags and pins.
    uint64_t changes = 0;
    // Told of every key that enters or leaves; may be null.
    PrefixWatch* watch = nullptr;

    CacheEntries() = default;
    // A copy is a snapshot: its positions still name the original's nodes, and no page reports
    // to it.
    CacheEntries(const CacheEntries&) = default;
    CacheEntries& operator=(const CacheEntries&) = default;
    // Stops the pages from reporting to entries that are gone.
    ~CacheEntries();

    // Moves the entry at the page's location between the parts of pin_order.
    void PinChanged(const CacheBlock& block, bool pinned) noexcept override;
  };

  struct EvictableCandidate {
    CacheBlockLocation location;
    uint64_t access_epoch = 0;
    int32_t logical_block = -1;
    CacheBoundaryKind boundary_kind = CacheBoundaryKind::kInterior;
    bool reused = false;
  };

  using NewlyIndexed = std::vector<std::pair<CacheKey, CacheBlockRef>>;

  explicit PrefixCacheIndex(uint32_t group_id) : group_id_(group_id) {}

  uint32_t group_id() const { return group_id_; }
  // From now on every key that enters or leaves the index, on any pool, is reported to `watch`.
  void ReportKeysTo(PrefixWatch* watch);

  // Indexes `block` under `key`. When another page already holds the key, that entry is
  // refreshed and `block` is switched to it, so the caller's duplicate page is dropped. Only a
  // newly created entry is appended to `newly_indexed`.
  void Register(const BlockPool& pool, CacheBlockRef& block, const CacheKey& key, uint64_t epoch,
                int32_t logical_block, CacheBoundaryKind kind,
                NewlyIndexed* newly_indexed = nullptr);
  // Register's refresh of a page indexed where it sits under {group_id, content_hash, offset}:
  // raises the entry's kind and moves it to `epoch` without building a key. False, changing
  // nothing, when the page is not indexed under that key (the caller then registers it).
  bool RefreshIfIndexedAt(const BlockPool& pool, const CacheBlockRef& block,
                          const std::string& content_hash, int32_t page_offset, uint64_t epoch,
                          CacheBoundaryKind kind);
  // Register for each non-empty handle i with key i and logical block first_logical_block + i.
  void RegisterFullBlocks(const BlockPool& pool, std::span<CacheBlockRef> blocks,
                          std::span<const CacheKey> keys, uint64_t epoch,
                          int32_t first_logical_block, CacheBoundaryKind kind,
                          NewlyIndexed* newly_indexed = nullptr);

  // Pins the page of every flagged key from keys[first] on, marks it reused and stamps it.
  PrefixMatch AcquireMatched(const BlockPool& pool, std::span<const CacheKey> keys, int32_t first,
                             const GroupPrefixProbe& probe, uint64_t epoch);
  // The locations AcquireMatched would pin, changing nothing.
  std::vector<CacheBlockLocation> MatchedLocations(const BlockPool& pool,
                                                   std::span<const CacheKey> keys, int32_t first,
                                                   const GroupPrefixProbe& probe) const;

  // Removes the entry at `location` when nothing else holds its page; returns its key.
  std::optional<CacheKey> Evict(const BlockPool& pool, CacheBlockLocation location);
  // Unpinned entries in registration order.
  std::vector<EvictableCandidate> EvictableCandidates(const BlockPool& pool) const;
  // Whether evicting the cached pages of the LCM block would empty it.
  bool ParentIsFullyEvictable(const BlockPool& pool, int32_t lcm_block_id,
                              int32_t slot_count) const;

  // Counts every change to the entries of any pool: equal counts mean an unchanged index.
  uint64_t Changes() const;
  const CacheEntry* Find(const BlockPool& pool, const CacheKey& key) const;
  const CacheEntry* FindAt(const BlockPool& pool, CacheBlockLocation location) const;
  // Null when nothing was ever registered for the pool.
  const CacheEntries* Entries(const BlockPool& pool) const;

 private:
  // Host allocation erases entries it has already checked.
  friend class CacheCoordinator;

  void validateKey(const CacheKey& key) const;
  static void eraseCacheEntry(CacheEntries& entries, EntryPosition position);
  // eraseCacheEntry handing the entry's key back, moved out rather than copied.
  static CacheKey takeCacheEntry(CacheEntries& entries, EntryPosition position);
  // Enters a new entry into the pin order and starts watching its page.
  static void watchEntry(CacheEntries& entries, EntryPosition position);
  static void refreshEpoch(CacheEntries& entries, CacheEntry& entry, uint64_t epoch);
  static void raiseKind(CacheEntries& entries, CacheEntry& entry, CacheBoundaryKind kind);
  static void markReused(CacheEntries& entries, CacheEntry& entry);
  CacheEntries* mutableEntries(const BlockPool& pool);
  CacheEntries& entriesOrCreate(const BlockPool& pool);

  uint32_t group_id_;
  PrefixWatch* watch_ = nullptr;
  // A tier has one pool, so this holds at most two; entries sit behind pointers so that
  // Entries() stays valid when another pool is added.
  std::vector<std::pair<const BlockPool*, std::unique_ptr<CacheEntries>>> pools_;
};

}  // namespace vantrel
