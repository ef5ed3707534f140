#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cache/core/block_pool.h"
#include "cache/core/cache_block_location.h"
#include "cache/core/cache_block_ref.h"
#include "cache/prefix/cache_boundary_kind.h"
#include "cache/prefix/cache_key.h"
#include "cache/prefix/id_hash_table.h"
#include "cache/prefix/slot_list.h"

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

  using EntryId = uint32_t;
  static constexpr EntryId kNoEntry = SlotList<int>::kNone;
  // Unpinned entries under their place in the eviction order.
  using UnpinnedMap = std::map<EvictionOrder, EntryId>;

  struct CacheEntry {
    CacheKey key;
    CacheBlockRef block;
    uint64_t access_epoch = 0;
    // Position in the block table of the publishing request; -1 when registered outside one.
    int32_t logical_block = -1;
    CacheBoundaryKind boundary_kind = CacheBoundaryKind::kInterior;
    // Set once a prefix match has acquired the entry.
    bool reused = false;
    // Whether anything besides the index holds the page, as the page last reported.
    bool pinned = false;
    // The key's hash, kept so that erasing the entry never rehashes its key.
    std::size_t key_hash = 0;
    // The std::hash of the key's content hash, kept for the watch when the entry goes.
    std::size_t content_digest = 0;
    // The entry's node in its unpinned order while it is unpinned; meaningless otherwise.
    UnpinnedMap::iterator unpinned_node = {};
  };

  // An LCM block whose indexed pages are all unpinned, under the page that ranks it: reused if
  // any page is, then the latest epoch among the pages of that kind, then the block id.
  struct WholeBlock {
    bool reused = false;
    uint64_t access_epoch = 0;
    int32_t lcm_block_id = 0;

    friend std::strong_ordering operator<=>(const WholeBlock&, const WholeBlock&) = default;
    friend bool operator==(const WholeBlock&, const WholeBlock&) = default;
  };
  using WholeBlockOrder = std::set<WholeBlock>;

  class CacheEntries;

  // The unpinned entries of one pool in eviction order (a merge of the never-reused and the
  // reused parts). Valid while the entries do not change.
  class UnpinnedWalk {
   public:
    bool done() const { return fresh_ == fresh_end_ && reused_ == reused_end_; }
    const EvictionOrder& order() const { return current()->first; }
    EntryId id() const { return current()->second; }
    void next();

   private:
    friend class CacheEntries;
    UnpinnedWalk(const UnpinnedMap& fresh, const UnpinnedMap& reused);
    UnpinnedMap::const_iterator current() const { return from_fresh_ ? fresh_ : reused_; }
    void pick();

    UnpinnedMap::const_iterator fresh_, fresh_end_, reused_, reused_end_;
    bool from_fresh_ = true;
  };

  // One pool's entries: in registration order, by key, by location, and the unpinned ones in
  // eviction order. Pinned entries are kept in no order: nothing evicts them, so their stamps
  // move without any search.
  class CacheEntries final : public PinWatcher {
   public:
    // Registration order; ids index the entries.
    SlotList<CacheEntry> entries;
    // Entries whose page only the index holds.
    std::size_t unpinned = 0;
    // Counts every change to the entries, their stamps, flags and pins.
    uint64_t changes = 0;
    // Told of every key that enters or leaves; may be null.
    PrefixWatch* watch = nullptr;

    explicit CacheEntries(int32_t num_lcm_blocks) : num_lcm_blocks_(num_lcm_blocks) {}
    CacheEntries(const CacheEntries&) = delete;
    CacheEntries& operator=(const CacheEntries&) = delete;
    // Stops the pages from reporting to entries that are gone.
    ~CacheEntries();

    const CacheEntry* Find(const CacheKey& key) const;
    // Find with the key's CacheKeyHash already taken.
    const CacheEntry* Find(const CacheKey& key, std::size_t key_hash) const;
    const CacheEntry* FindAt(CacheBlockLocation location) const;
    // Starts loading what Find under `key_hash` reads: with `entries_too` false its first slot;
    // with it true, once that slot is loaded, the entries the search would compare.
    void PrefetchFind(std::size_t key_hash, bool entries_too) const noexcept;
    // The unpinned entries, least recently used first; ties go to the lower LCM block id, then
    // the lower slot.
    UnpinnedWalk Unpinned() const { return UnpinnedWalk(fresh_, reused_); }
    // Every entry in eviction order, and every entry under (pinned, eviction order): built on
    // each call, for inspection.
    std::vector<std::pair<EvictionOrder, const CacheEntry*>> EvictionOrderSnapshot() const;
    std::vector<std::pair<PinOrder, const CacheEntry*>> PinOrderSnapshot() const;

    // The LCM blocks whose indexed pages are all unpinned, least valuable first; kept only once
    // TrackWholeBlocks asked for it, and empty before. A block may hold pages the index does not
    // (placed, not yet registered): whoever takes one checks it against the pool.
    const WholeBlockOrder& WholeBlocks() const { return whole_blocks_; }
    bool TracksWholeBlocks() const { return track_whole_blocks_; }

    // Moves the entry at the page's location in or out of its unpinned order.
    void PinChanged(const CacheBlock& block, bool pinned) noexcept override;

   private:
    friend class PrefixCacheIndex;
    // Host allocation and withdrawal erase entries they have already found.
    friend class CacheCoordinator;

    EntryId findKey(const CacheKey& key, std::size_t hash) const;
    // Inline: publication looks every window page up on each completed page.
    EntryId findLocation(CacheBlockLocation location) const {
      const std::size_t slot = locationSlot(location);
      return slot == kNoSlot ? kNoEntry : by_location_[slot];
    }
    // The slot of `location` in by_location_, or kNoSlot when no entry can be there.
    std::size_t locationSlot(CacheBlockLocation location) const {
      if (location.lcm_block_id < 1 || location.lcm_block_id > num_lcm_blocks_ ||
          location.slot < 0 || location.slot >= stride_) {
        return kNoSlot;
      }
      return static_cast<std::size_t>(location.lcm_block_id) * static_cast<std::size_t>(stride_) +
             static_cast<std::size_t>(location.slot);
    }
    UnpinnedMap& unpinnedPart(const CacheEntry& entry) { return entry.reused ? reused_ : fresh_; }
    // Starts loading what erasing the victims after `victim` in `part` reads and writes, each
    // stage a victim further ahead than the stage whose loads it reads.
    void prefetchVictimsAfter(const UnpinnedMap& part,
                              UnpinnedMap::const_iterator victim) const noexcept;
    void addUnpinned(EntryId id) noexcept;
    void removeUnpinned(EntryId id) noexcept;
    // Re-ranks the LCM block in whole_blocks_ after a change to one of its entries.
    void noteBlock(int32_t lcm_block_id) noexcept;
    void noteBlockOf(const CacheEntry& entry) noexcept {
      if (track_whole_blocks_) {
        noteBlock(entry.block->location().lcm_block_id);
      }
    }

    static constexpr std::size_t kNoSlot = ~std::size_t{0};

    int32_t num_lcm_blocks_ = 0;
    // Slots per LCM block of the group, set by the first registration.
    int32_t stride_ = 0;
    IdHashTable by_key_;
    // Per (LCM block id, slot): the entry there, or kNoEntry.
    std::vector<EntryId> by_location_;
    // The unpinned entries never reused, and those reused, each in eviction order.
    UnpinnedMap fresh_;
    UnpinnedMap reused_;
    // Nodes for the unpinned orders: at least one per pinned entry, so that an unpin (told
    // from inside a handle operation) never allocates.
    std::vector<UnpinnedMap::node_type> spare_nodes_;
    std::size_t pinned_ = 0;
    bool track_whole_blocks_ = false;
    WholeBlockOrder whole_blocks_;
    // Per LCM block id: its rank in whole_blocks_, when it is there.
    std::vector<std::optional<WholeBlock>> whole_block_rank_;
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
  // Register of a key whose content hash's std::hash the caller already has: the pages of one
  // prefix page share it.
  void RegisterHashed(const BlockPool& pool, CacheBlockRef& block, const CacheKey& key,
                      std::size_t digest, uint64_t epoch, int32_t logical_block,
                      CacheBoundaryKind kind, NewlyIndexed* newly_indexed);
  // Register's refresh of a page indexed where it sits under {group_id, content_hash, offset}:
  // raises the entry's kind and moves it to `epoch` without building a key. False, changing
  // nothing, when the page is not indexed under that key (the caller then registers it).
  bool RefreshIfIndexedAt(const BlockPool& pool, const CacheBlockRef& block,
                          const std::string& content_hash, int32_t page_offset, uint64_t epoch,
                          CacheBoundaryKind kind);
  // RefreshIfIndexedAt for the many pages of one pool that publication walks (every window
  // page on each completed page): the pool's entries are found once, and the test inline.
  class LocationRefresher {
   public:
    LocationRefresher(PrefixCacheIndex& index, const BlockPool& pool)
        : index_(index), pool_(pool), entries_(index.mutableEntries(pool)) {}

    bool operator()(const CacheBlockRef& block, const std::string& content_hash,
                    int32_t page_offset, uint64_t epoch, CacheBoundaryKind kind) {
      // The pool's entries come with its first registration, which may fall between calls.
      if (entries_ == nullptr) {
        entries_ = index_.mutableEntries(pool_);
      }
      if (entries_ == nullptr || !block || !block.IsOwnedBy(pool_)) {
        return false;
      }
      const EntryId at = entries_->findLocation(block->location());
      if (at == kNoEntry) {
        return false;
      }
      CacheEntry& entry = entries_->entries[at];
      if (entry.key.page_offset != page_offset || entry.key.content_hash != content_hash) {
        return false;
      }
      raiseKind(*entries_, entry, kind);
      refreshEpoch(*entries_, entry, epoch);
      return true;
    }

   private:
    PrefixCacheIndex& index_;
    const BlockPool& pool_;
    CacheEntries* entries_;
  };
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
  // Starts loading what Evict reads beyond the entry at `location` itself, for a caller about
  // to evict many pages whose index slots lie apart.
  void PrefetchEviction(const BlockPool& pool, CacheBlockLocation location) const;
  // Takes back a key the index is done with (an evicted entry's), so that a later registration
  // stores its text there instead of allocating: a full cache evicts a page for each it fills.
  void RecycleKey(CacheKey&& key);
  // Unpinned entries in registration order.
  std::vector<EvictableCandidate> EvictableCandidates(const BlockPool& pool) const;
  // Whether evicting the cached pages of the LCM block would empty it.
  bool ParentIsFullyEvictable(const BlockPool& pool, int32_t lcm_block_id,
                              int32_t slot_count) const;

  // From now on keeps the pool's WholeBlocks order up to date.
  void TrackWholeBlocks(const BlockPool& pool);

  // Counts every change to the entries of any pool: equal counts mean an unchanged index.
  uint64_t Changes() const;
  const CacheEntry* Find(const BlockPool& pool, const CacheKey& key) const;
  // Find with the key's CacheKeyHash already taken.
  const CacheEntry* Find(const BlockPool& pool, const CacheKey& key, std::size_t key_hash) const;
  const CacheEntry* FindAt(const BlockPool& pool, CacheBlockLocation location) const;
  // Null when nothing was ever registered for the pool.
  const CacheEntries* Entries(const BlockPool& pool) const;

 private:
  // Host allocation erases entries it has already checked.
  friend class CacheCoordinator;

  void validateKey(const CacheKey& key) const;
  // A copy of `key`, its text in recycled storage when there is some.
  CacheKey storedKey(const CacheKey& key);
  static void eraseCacheEntry(CacheEntries& entries, EntryId id);
  // eraseCacheEntry handing the entry's key back, moved out rather than copied.
  static CacheKey takeCacheEntry(CacheEntries& entries, EntryId id);
  // Enters a new entry into the unpinned order or the pinned count and starts watching its page.
  static void watchEntry(CacheEntries& entries, EntryId id);
  static void refreshEpoch(CacheEntries& entries, CacheEntry& entry, uint64_t epoch);
  static void raiseKind(CacheEntries& entries, CacheEntry& entry, CacheBoundaryKind kind);
  static void markReused(CacheEntries& entries, CacheEntry& entry);
  // Erases up to `count` unpinned entries of the pool, those never reused first, each part in
  // eviction order; returns how many it erased.
  std::size_t evictUnpinnedNeverReusedFirst(const BlockPool& pool, std::size_t count);
  CacheEntries* mutableEntries(const BlockPool& pool);
  CacheEntries& entriesOrCreate(const BlockPool& pool);

  uint32_t group_id_;
  PrefixWatch* watch_ = nullptr;
  // The pool whose whole-block order is kept, once asked for.
  const BlockPool* whole_block_pool_ = nullptr;
  // A tier has one pool, so this holds at most two; entries sit behind pointers so that
  // Entries() stays valid when another pool is added.
  std::vector<std::pair<const BlockPool*, std::unique_ptr<CacheEntries>>> pools_;
  // Text storage of keys given back, at most one per page slot of the pools indexed.
  std::vector<std::string> spare_texts_;
  std::size_t spare_text_limit_ = 0;
};

}  // namespace vantrel
