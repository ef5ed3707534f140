/*
 * Indexes cached pages by content key, one set of tables per block pool: an entry store addressed
 * by id, a hash table from key to id, a flat table from page location to id, and two unpinned
 * orders, one of never-reused and one of reused entries, each keyed by access epoch then location.
 * Registration adds an entry and makes that pool's tables the watcher of the page's control
 * record. After that, PinChanged moves the entry between the pinned count and its unpinned order
 * as the page's count moves between 1 and 2. Eviction takes unpinned entries from those orders,
 * never-reused first. Each visible change bumps a per-pool counter, and each added or removed key
 * is reported to the PrefixWatch when one is set.
 */
#include "cache/prefix/prefix_index.h"

#include <algorithm>
#include <functional>
#include <string>

#include "cache/prefix/prefix_matcher.h"
#include "cache/prefix/prefix_watch.h"
#include "common/check.h"

namespace vantrel {

namespace {

// True when `first` is not negative and the probe's hits fit in `keys` from `first`: with 10 keys,
// first 7 and 3 hits, 10 <= 10 passes, while 4 hits fail; the sign is checked before the cast so
// that a negative `first` cannot wrap.
bool MatchedRangeInBounds(std::span<const CacheKey> keys, int32_t first,
                          const GroupPrefixProbe& probe) {
  return first >= 0 && static_cast<std::size_t>(first) + probe.hits.size() <= keys.size();
}

}  // namespace

void PrefixCacheIndex::validateKey(const CacheKey& key) const {
  _assert(key.group_id == group_id_, "cache key group does not match index");
  _assert(!key.content_hash.empty(), "cache key content hash must not be empty");
}

// Reuses a kept text buffer when one is spare, so that the copied hash text lands in storage
// already allocated; with no spare it is a plain copy. Each call takes its own spare, so Register
// may take two for one new entry.
CacheKey PrefixCacheIndex::storedKey(const CacheKey& key) {
  if (spare_texts_.empty()) {
    return key;
  }
  CacheKey stored{key.reserved, key.group_id, std::move(spare_texts_.back()), key.page_offset};
  spare_texts_.pop_back();
  stored.content_hash.assign(key.content_hash);
  return stored;
}

// Keeps the text buffer of a removed key for storedKey, up to spare_text_limit_, which grows by
// one pool's location slot count as that pool is first laid out.
void PrefixCacheIndex::RecycleKey(CacheKey&& key) {
  // A short text lives inside the string: there is no storage to keep.
  if (key.content_hash.capacity() > std::string().capacity() &&
      spare_texts_.size() < spare_text_limit_) {
    spare_texts_.push_back(std::move(key.content_hash));
  }
}

// Linear search over the pools seen so far; null until a pool's first registration.
const PrefixCacheIndex::CacheEntries* PrefixCacheIndex::Entries(const BlockPool& pool) const {
  for (const auto& [owner, entries] : pools_) {
    if (owner == &pool) {
      return entries.get();
    }
  }
  return nullptr;
}

PrefixCacheIndex::CacheEntries* PrefixCacheIndex::mutableEntries(const BlockPool& pool) {
  for (auto& [owner, entries] : pools_) {
    if (owner == &pool) {
      return entries.get();
    }
  }
  return nullptr;
}

// A pool's tables are made on its first entry: they take the current watch, and whole-block
// tracking when TrackWholeBlocks already chose this pool. The rank table has NumLcmBlocks + 1 rows
// because block ids start at 1.
PrefixCacheIndex::CacheEntries& PrefixCacheIndex::entriesOrCreate(const BlockPool& pool) {
  if (CacheEntries* entries = mutableEntries(pool)) {
    return *entries;
  }
  pools_.emplace_back(&pool, std::make_unique<CacheEntries>(pool.NumLcmBlocks()));
  CacheEntries& entries = *pools_.back().second;
  entries.watch = watch_;
  if (&pool == whole_block_pool_) {
    entries.track_whole_blocks_ = true;
    entries.whole_block_rank_.resize(static_cast<std::size_t>(pool.NumLcmBlocks()) + 1);
  }
  return entries;
}

// Chosen once: the same pool again does nothing, and another pool fails the assert. Existing
// blocks are ranked only once stride_ is set, because noteBlock reads location slots by stride.
void PrefixCacheIndex::TrackWholeBlocks(const BlockPool& pool) {
  if (whole_block_pool_ == &pool) {
    return;
  }
  _assert(whole_block_pool_ == nullptr, "whole blocks are tracked for one pool only");
  whole_block_pool_ = &pool;
  CacheEntries* entries = mutableEntries(pool);
  if (entries == nullptr) {
    return;  // set up when the first entry comes
  }
  entries->track_whole_blocks_ = true;
  entries->whole_block_rank_.resize(static_cast<std::size_t>(pool.NumLcmBlocks()) + 1);
  if (entries->stride_ != 0) {
    for (int32_t id = 1; id <= pool.NumLcmBlocks(); ++id) {
      entries->noteBlock(id);
    }
  }
}

// Re-ranks one LCM block among the whole blocks. It reads the block's slots [id * stride, id *
// stride + stride). The block ranks only when it holds at least one entry and none of them is
// pinned. It ranks as reused when any of its entries is, with the newest reused epoch; otherwise
// it ranks with the newest epoch. Example: a fresh entry at epoch 5 and a reused one at epoch 9
// give {reused, 9, id}, while one pinned entry takes the block out.
void PrefixCacheIndex::CacheEntries::noteBlock(int32_t lcm_block_id) noexcept {
  std::size_t held = 0;
  std::size_t free_to_take = 0;
  bool reused = false;
  uint64_t fresh_epoch = 0;
  uint64_t reused_epoch = 0;
  const std::size_t first =
      static_cast<std::size_t>(lcm_block_id) * static_cast<std::size_t>(stride_);
  for (std::size_t slot = first; slot < first + static_cast<std::size_t>(stride_); ++slot) {
    const EntryId id = by_location_[slot];
    if (id == kNoEntry) {
      continue;
    }
    const CacheEntry& entry = entries[id];
    ++held;
    free_to_take += entry.pinned ? 0 : 1;
    if (entry.reused) {
      reused = true;
      reused_epoch = std::max(reused_epoch, entry.access_epoch);
    } else {
      fresh_epoch = std::max(fresh_epoch, entry.access_epoch);
    }
  }
  std::optional<WholeBlock> rank;
  if (held != 0 && free_to_take == held) {
    rank = WholeBlock{reused, reused ? reused_epoch : fresh_epoch, lcm_block_id};
  }
  std::optional<WholeBlock>& current = whole_block_rank_[static_cast<std::size_t>(lcm_block_id)];
  if (current == rank) {
    return;
  }
  // Extracting and reinserting the node re-keys it without a new allocation.
  if (current && rank) {
    auto node = whole_blocks_.extract(*current);
    node.value() = *rank;
    whole_blocks_.insert(std::move(node));
  } else if (current) {
    whole_blocks_.erase(*current);
  } else {
    // The one allocation told from inside a handle operation: out of memory there ends the
    // process, as it would anywhere in a step.
    whole_blocks_.insert(*rank);
  }
  current = rank;
}

PrefixCacheIndex::UnpinnedWalk::UnpinnedWalk(const UnpinnedMap& fresh, const UnpinnedMap& reused)
    : fresh_(fresh.begin()),
      fresh_end_(fresh.end()),
      reused_(reused.begin()),
      reused_end_(reused.end()) {
  pick();
}

// Takes the never-reused side only while it has an entry with the smaller key; on a tie, or once
// it runs out, the reused side is taken. With both sides at their ends, from_fresh_ is true.
void PrefixCacheIndex::UnpinnedWalk::pick() {
  from_fresh_ = reused_ == reused_end_ || (fresh_ != fresh_end_ && fresh_->first < reused_->first);
}

// Advances whichever side pick chose last, then chooses again.
void PrefixCacheIndex::UnpinnedWalk::next() {
  ++(from_fresh_ ? fresh_ : reused_);
  pick();
}

// Also stored for pools made later, since entriesOrCreate copies watch_; null stops the reports.
void PrefixCacheIndex::ReportKeysTo(PrefixWatch* watch) {
  watch_ = watch;
  for (auto& [pool, entries] : pools_) {
    entries->watch = watch;
  }
}

// Leaves every page still watched by these tables, so that a count change on a page that outlives
// them does not call into destroyed tables.
PrefixCacheIndex::CacheEntries::~CacheEntries() {
  for (const CacheEntry& entry : entries) {
    internal_cache_block_ref::CacheBlockControl* control = entry.block.control();
    if (control != nullptr && control->watcher() == this) {
      control->setWatcher(nullptr);
    }
  }
}

// `hash` must be CacheKeyHash of `key`; the whole key is compared only where the stored tag
// matches.
PrefixCacheIndex::EntryId PrefixCacheIndex::CacheEntries::findKey(const CacheKey& key,
                                                                  std::size_t hash) const {
  return by_key_.find(hash, [&](EntryId id) { return entries[id].key == key; });
}

// Matches entries added through Register, whose hash is Combine over std::hash of the same text.
const PrefixCacheIndex::CacheEntry* PrefixCacheIndex::CacheEntries::Find(
    const CacheKey& key) const {
  return Find(key, CacheKeyHash{}(key));
}

const PrefixCacheIndex::CacheEntry* PrefixCacheIndex::CacheEntries::Find(
    const CacheKey& key, std::size_t key_hash) const {
  const EntryId id = findKey(key, key_hash);
  return id == kNoEntry ? nullptr : &entries[id];
}

const PrefixCacheIndex::CacheEntry* PrefixCacheIndex::CacheEntries::FindAt(
    CacheBlockLocation location) const {
  const EntryId id = findLocation(location);
  return id == kNoEntry ? nullptr : &entries[id];
}

// Covers every entry, pinned or not, sorted by access epoch then location; it builds a full copy
// on each call.
std::vector<std::pair<PrefixCacheIndex::EvictionOrder, const PrefixCacheIndex::CacheEntry*>>
PrefixCacheIndex::CacheEntries::EvictionOrderSnapshot() const {
  std::vector<std::pair<EvictionOrder, const CacheEntry*>> order;
  order.reserve(entries.size());
  for (const CacheEntry& entry : entries) {
    order.emplace_back(EvictionOrder{entry.access_epoch, entry.block->location()}, &entry);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return order;
}

// Sorted by PinOrder, which is built from the pinned flag and then the same epoch and location.
std::vector<std::pair<PrefixCacheIndex::PinOrder, const PrefixCacheIndex::CacheEntry*>>
PrefixCacheIndex::CacheEntries::PinOrderSnapshot() const {
  std::vector<std::pair<PinOrder, const CacheEntry*>> order;
  order.reserve(entries.size());
  for (const CacheEntry& entry : entries) {
    order.emplace_back(PinOrder{entry.pinned, {entry.access_epoch, entry.block->location()}},
                       &entry);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return order;
}

// Never allocates, since it is called inside a handle operation: it takes a spare node and fails
// hard when none is kept. Otherwise the entry would have no place in its order.
void PrefixCacheIndex::CacheEntries::addUnpinned(EntryId id) noexcept {
  CacheEntry& entry = entries[id];
  FatalCheck(!spare_nodes_.empty(), "unpinned cache entry has no order node");
  UnpinnedMap::node_type node = std::move(spare_nodes_.back());
  spare_nodes_.pop_back();
  node.key() = EvictionOrder{entry.access_epoch, entry.block->location()};
  node.mapped() = id;
  UnpinnedMap& part = unpinnedPart(entry);
  // A new or refreshed stamp is almost always the newest: the end is then the right hint.
  entry.unpinned_node = part.insert(part.end(), std::move(node));
  entry.pinned = false;
  ++unpinned;
}

// Returns the entry's node to the spares; watchEntry's reserve leaves room for it, so the push
// does not allocate.
void PrefixCacheIndex::CacheEntries::removeUnpinned(EntryId id) noexcept {
  CacheEntry& entry = entries[id];
  spare_nodes_.push_back(unpinnedPart(entry).extract(entry.unpinned_node));
  entry.pinned = true;
  --unpinned;
}

// Called when a watched page's count moves between 1 and 2. Pinning takes the entry out of its
// unpinned order. Unpinning puts it back under its current epoch. In both cases the LCM block is
// re-ranked.
void PrefixCacheIndex::CacheEntries::PinChanged(const CacheBlock& block, bool pinned) noexcept {
  const EntryId id = findLocation(block.location());
  FatalCheck(id != kNoEntry, "watched cache block has no index entry");
  CacheEntry& entry = entries[id];
  FatalCheck(entry.pinned != pinned, "watched cache block changed pin state twice");
  ++changes;
  if (pinned) {
    removeUnpinned(id);
    ++pinned_;
  } else {
    --pinned_;
    addUnpinned(id);
  }
  noteBlockOf(entry);
}

// Called on a just-stored entry; it sets the entry's pin state before becoming the watcher, so the
// first PinChanged finds a consistent entry.
void PrefixCacheIndex::watchEntry(CacheEntries& entries, EntryId id) {
  CacheEntry& entry = entries.entries[id];
  // Every entry keeps an order node, in its unpinned order or spare, and PinChanged moves one
  // into the spares without allocating: room for one per entry, twice over.
  if (entries.spare_nodes_.capacity() < 2 * entries.entries.size()) {
    entries.spare_nodes_.reserve(
        std::max<std::size_t>(2 * entries.spare_nodes_.capacity(), 2 * entries.entries.size()));
  }
  // Keeps at least one spare node per pinned entry, so that each later unpin finds one in
  // addUnpinned. The one-entry map exists only to allocate a node of the right type.
  if (entries.spare_nodes_.size() <= entries.pinned_) {
    UnpinnedMap nursery;
    nursery.emplace(EvictionOrder{}, id);
    entries.spare_nodes_.push_back(nursery.extract(nursery.begin()));
  }
  // A count other than 1 means a handle besides the entry's own, usually the caller's, still holds
  // the page.
  if (entry.block.use_count() != 1) {
    entry.pinned = true;
    ++entries.pinned_;
  } else {
    entries.addUnpinned(id);
  }
  ++entries.changes;
  entries.noteBlockOf(entry);
  internal_cache_block_ref::CacheBlockControl* control = entry.block.control();
  // A page has one index entry at most: only one of them could be told of its pins.
  FatalCheck(control->watcher() == nullptr, "cache block is already indexed elsewhere");
  control->setWatcher(&entries);
}

// An unchanged epoch counts as no change. A pinned entry only stores the new epoch, and
// addUnpinned uses it when the page is unpinned.
void PrefixCacheIndex::refreshEpoch(CacheEntries& entries, CacheEntry& entry, uint64_t epoch) {
  if (entry.access_epoch == epoch) {
    return;
  }
  ++entries.changes;
  entry.access_epoch = epoch;
  if (entry.pinned) {
    return;  // pinned entries are kept in no order, and rank no whole block
  }
  // Re-key the existing node: a refresh allocates nothing.
  UnpinnedMap& part = entries.unpinnedPart(entry);
  auto node = part.extract(entry.unpinned_node);
  node.key().access_epoch = epoch;
  entry.unpinned_node = part.insert(part.end(), std::move(node));
  entries.noteBlockOf(entry);
}

// Kinds are only raised: kInterior after kPrefillEnd leaves kPrefillEnd.
void PrefixCacheIndex::raiseKind(CacheEntries& entries, CacheEntry& entry, CacheBoundaryKind kind) {
  if (kind > entry.boundary_kind) {
    entry.boundary_kind = kind;
    ++entries.changes;
  }
}

// One-way. An unpinned entry's node moves from the never-reused order to the reused one under the
// same key, and its block is re-ranked because the block's reused flag and epoch may change.
void PrefixCacheIndex::markReused(CacheEntries& entries, CacheEntry& entry) {
  if (entry.reused) {
    return;
  }
  ++entries.changes;
  if (entry.pinned) {
    entry.reused = true;
    return;
  }
  auto node = entries.fresh_.extract(entry.unpinned_node);
  entry.reused = true;
  entry.unpinned_node = entries.reused_.insert(std::move(node)).position;
  entries.noteBlockOf(entry);
}

// Sums the per-pool counters. Each counter is bumped on an add, a removal, a pin flip, a new
// epoch, a raised kind or a first reuse.
uint64_t PrefixCacheIndex::Changes() const {
  uint64_t changes = 0;
  for (const auto& [pool, entries] : pools_) {
    changes += entries->changes;
  }
  return changes;
}

void PrefixCacheIndex::eraseCacheEntry(CacheEntries& entries, EntryId id) {
  (void)takeCacheEntry(entries, id);
}

// Detached first: releasing the entry's handle could move the count from 2 to 1 and call
// PinChanged for an entry that is being removed. The node is kept as a spare only while spares
// number fewer than pinned entries plus entries. The block is re-ranked after the erase, because
// with one entry fewer it may now rank or drop out.
CacheKey PrefixCacheIndex::takeCacheEntry(CacheEntries& entries, EntryId id) {
  CacheEntry& entry = entries.entries[id];
  internal_cache_block_ref::CacheBlockControl* control = entry.block.control();
  if (control->watcher() == &entries) {
    control->setWatcher(nullptr);
  }
  if (entry.pinned) {
    --entries.pinned_;
  } else {
    --entries.unpinned;
    auto node = entries.unpinnedPart(entry).extract(entry.unpinned_node);
    // Spares beyond one per pinned entry and one per entry are given back.
    if (entries.spare_nodes_.size() < entries.pinned_ + entries.entries.size()) {
      entries.spare_nodes_.push_back(std::move(node));
    }
  }
  ++entries.changes;
  if (entries.watch != nullptr) {
    entries.watch->ChangedDigest(entry.content_digest);
  }
  entries.by_key_.erase(id, entry.key_hash);
  const CacheBlockLocation location = entry.block->location();
  entries.by_location_[entries.locationSlot(location)] = kNoEntry;
  CacheKey key = std::move(entry.key);
  entries.entries.erase(id);
  if (entries.track_whole_blocks_) {
    entries.noteBlock(location.lcm_block_id);
  }
  return key;
}

// Hashes the text with std::hash, the same part CacheKeyHash combines, so lookups with
// CacheKeyHash find the entry.
void PrefixCacheIndex::Register(const BlockPool& pool, CacheBlockRef& block, const CacheKey& key,
                                uint64_t epoch, int32_t logical_block, CacheBoundaryKind kind,
                                NewlyIndexed* newly_indexed) {
  RegisterHashed(pool, block, key, std::hash<std::string>{}(key.content_hash), epoch, logical_block,
                 kind, newly_indexed);
}

// `digest` must be std::hash of key.content_hash, or later Find calls miss the entry. The page
// must be non-null, belong to `pool`, and sit in an LCM block bound to this group.
void PrefixCacheIndex::RegisterHashed(const BlockPool& pool, CacheBlockRef& block,
                                      const CacheKey& key, std::size_t digest, uint64_t epoch,
                                      int32_t logical_block, CacheBoundaryKind kind,
                                      NewlyIndexed* newly_indexed) {
  _assert(block && block.IsOwnedBy(pool), "cache block must belong to the target pool");
  const CacheBlockLocation location = block->location();
  const BlockPool::LcmBlock& parent = pool.lcmBlock(location.lcm_block_id);
  _assert(parent.bound && parent.group == group_id_,
          "cache block must belong to the prefix index group");
  validateKey(key);

  CacheEntries& entries = entriesOrCreate(pool);
  // The pool's first registration fixes the slot count per LCM block. Row 0 of the location table
  // stays unused because ids start at 1: with 4 blocks of 8 slots, 40 slots are made and block 2
  // slot 3 uses slot 19.
  if (entries.stride_ == 0) {
    entries.stride_ = static_cast<int32_t>(parent.occupied.size());
    entries.by_location_.assign(
        (static_cast<std::size_t>(entries.num_lcm_blocks_) + 1) * parent.occupied.size(), kNoEntry);
    spare_text_limit_ += entries.by_location_.size();
  }
  _assert(static_cast<std::size_t>(entries.stride_) == parent.occupied.size(),
          "cache block LCM block has another slot count");

  // The same page again: refresh it, it keeps its key and its first logical block.
  const std::size_t slot = entries.locationSlot(location);
  // Neither the caller's handle nor the entry's logical block changes here.
  if (const EntryId at = entries.by_location_[slot]; at != kNoEntry) {
    CacheEntry& entry = entries.entries[at];
    _assert(entry.key == key, "one cache block location cannot change cache key");
    raiseKind(entries, entry, kind);
    refreshEpoch(entries, entry, epoch);
    return;
  }

  // The same content on another page: keep the indexed page and hand it to the caller.
  const std::size_t hash = CacheKeyHash::Combine(key, digest);
  // The caller's handle is replaced by the indexed one, which drops the caller's handle to its own
  // page; nothing new is indexed.
  if (const EntryId found = entries.findKey(key, hash); found != kNoEntry) {
    CacheEntry& entry = entries.entries[found];
    raiseKind(entries, entry, kind);
    refreshEpoch(entries, entry, epoch);
    block = entry.block;
    return;
  }

  // The entry starts unpinned and never reused; watchEntry then sets its real pin state. The hash
  // table's growth rehashes from each entry's stored key_hash.
  const EntryId id = entries.entries.push_back(CacheEntry{
      storedKey(key), block, epoch, logical_block, kind, false, false, hash, digest, {}});
  entries.by_key_.insert(id, hash, [&](EntryId other) { return entries.entries[other].key_hash; });
  entries.by_location_[slot] = id;
  watchEntry(entries, id);
  if (entries.watch != nullptr) {
    entries.watch->ChangedDigest(digest);
  }
  // The caller receives its own key copy and a handle copy, which holds the page as a second
  // handle.
  if (newly_indexed != nullptr) {
    newly_indexed->emplace_back(storedKey(key), block);
  }
}

// Delegates to a LocationRefresher built for this pool on each call.
bool PrefixCacheIndex::RefreshIfIndexedAt(const BlockPool& pool, const CacheBlockRef& block,
                                          const std::string& content_hash, int32_t page_offset,
                                          uint64_t epoch, CacheBoundaryKind kind) {
  return LocationRefresher(*this, pool)(block, content_hash, page_offset, epoch, kind);
}

// Page i gets logical block first + i even when a null page before it is skipped: with first 10,
// blocks[2] gets 12. Register may replace blocks[i] with an already indexed page.
void PrefixCacheIndex::RegisterFullBlocks(const BlockPool& pool, std::span<CacheBlockRef> blocks,
                                          std::span<const CacheKey> keys, uint64_t epoch,
                                          int32_t first_logical_block, CacheBoundaryKind kind,
                                          NewlyIndexed* newly_indexed) {
  _assert(first_logical_block >= 0, "first_logical_block must be >= 0");
  _assert(blocks.size() == keys.size(), "one key per published block");
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!blocks[i]) {
      continue;  // null page: nothing to publish
    }
    Register(pool, blocks[i], keys[i], epoch, first_logical_block + static_cast<int32_t>(i), kind,
             newly_indexed);
  }
}

// Positions without a hit stay empty handles. The entry is marked reused before its epoch is
// refreshed, so the re-keying happens in the reused order. The handle copied into the match raises
// the count, which pins the page through PinChanged.
PrefixMatch PrefixCacheIndex::AcquireMatched(const BlockPool& pool, std::span<const CacheKey> keys,
                                             int32_t first, const GroupPrefixProbe& probe,
                                             uint64_t epoch) {
  _assert(MatchedRangeInBounds(keys, first, probe), "matched block range is out of bounds");
  PrefixMatch match;
  match.blocks.resize(probe.hits.size());
  CacheEntries* entries = mutableEntries(pool);
  for (std::size_t i = 0; i < probe.hits.size(); ++i) {
    if (probe.hits[i] == 0) {
      continue;
    }
    _assert(entries != nullptr, "cached pool disappeared between match probe and acquisition");
    const CacheKey& key = keys[static_cast<std::size_t>(first) + i];
    validateKey(key);
    const EntryId found = entries->findKey(key, CacheKeyHash{}(key));
    _assert(found != kNoEntry, "cached block disappeared between match probe and acquisition");
    CacheEntry& entry = entries->entries[found];
    markReused(*entries, entry);
    refreshEpoch(*entries, entry, epoch);
    match.blocks[i] = entry.block;
  }
  return match;
}

// Same lookups as AcquireMatched, but it marks nothing reused, refreshes no epoch and takes no
// handle.
std::vector<CacheBlockLocation> PrefixCacheIndex::MatchedLocations(
    const BlockPool& pool, std::span<const CacheKey> keys, int32_t first,
    const GroupPrefixProbe& probe) const {
  _assert(MatchedRangeInBounds(keys, first, probe), "matched block range is out of bounds");
  std::vector<CacheBlockLocation> locations;
  locations.reserve(probe.hits.size());
  const CacheEntries* entries = Entries(pool);
  for (std::size_t i = 0; i < probe.hits.size(); ++i) {
    if (probe.hits[i] == 0) {
      continue;
    }
    _assert(entries != nullptr, "cached pool disappeared between match probes");
    const CacheKey& key = keys[static_cast<std::size_t>(first) + i];
    validateKey(key);
    const CacheEntry* found = entries->Find(key);
    _assert(found != nullptr, "cached block disappeared between match probes");
    locations.push_back(found->block->location());
  }
  return locations;
}

// Removes the entry only when the index holds the page's only handle, and returns its key. It
// gives nothing for an unknown pool, an empty location or a page held elsewhere.
std::optional<CacheKey> PrefixCacheIndex::Evict(const BlockPool& pool,
                                                CacheBlockLocation location) {
  CacheEntries* entries = mutableEntries(pool);
  if (entries == nullptr) {
    return std::nullopt;
  }
  const EntryId at = entries->findLocation(location);
  if (at == kNoEntry || entries->entries[at].block.use_count() != 1) {
    return std::nullopt;
  }
  return takeCacheEntry(*entries, at);
}

// Loads the key table slot that takeCacheEntry will erase when this location is evicted.
void PrefixCacheIndex::PrefetchEviction(const BlockPool& pool, CacheBlockLocation location) const {
  const CacheEntries* entries = Entries(pool);
  if (entries == nullptr) {
    return;
  }
  if (const EntryId at = entries->findLocation(location); at != kNoEntry) {
    entries->by_key_.prefetch(entries->entries[at].key_hash);
  }
}

// Without `entries_too` only the home slot is loaded; with it, that slot should already be loaded,
// and the entries the search would compare are loaded too.
void PrefixCacheIndex::CacheEntries::PrefetchFind(std::size_t key_hash,
                                                  bool entries_too) const noexcept {
  if (!entries_too) {
    by_key_.prefetch(key_hash);
    return;
  }
  by_key_.prefetchCandidates(key_hash, [&](EntryId id) { entries.prefetch(id, false); });
}

// Staggers the loads of the next victims. Only the third victim's entry is loaded. The second
// victim's entry, key slot and control record are loaded. The first victim's LCM block siblings
// are loaded, which noteBlock reads once that victim is taken.
void PrefixCacheIndex::CacheEntries::prefetchVictimsAfter(
    const UnpinnedMap& part, UnpinnedMap::const_iterator victim) const noexcept {
  const auto one = std::next(victim);
  if (one == part.end()) {
    return;
  }
  if (const auto two = std::next(one); two != part.end()) {
    if (const auto three = std::next(two); three != part.end()) {
      entries.prefetch(three->second, false);
    }
    const CacheEntry& entry = entries[two->second];
    entries.prefetch(two->second, true);
    by_key_.prefetch(entry.key_hash);
    __builtin_prefetch(entry.block.control());
  }
  const CacheEntry& entry = entries[one->second];
  const std::size_t slot = locationSlot(entry.block->location());
  if (slot != kNoSlot) {
    const std::size_t first = slot - slot % static_cast<std::size_t>(stride_);
    for (std::size_t at = first; at < first + static_cast<std::size_t>(stride_); ++at) {
      if (const EntryId sibling = by_location_[at]; sibling != kNoEntry) {
        entries.prefetch(sibling, false);
      }
    }
  }
}

// Takes the oldest never-reused unpinned entry while any is left, then the oldest reused one. It
// stops at `count`, when no unpinned entry remains, or for an unknown pool, and returns how many
// it took. Example: with count 3, one never-reused and five reused entries, it takes the one and
// then the two oldest reused.
std::size_t PrefixCacheIndex::evictUnpinnedNeverReusedFirst(const BlockPool& pool,
                                                            std::size_t count) {
  CacheEntries* entries = mutableEntries(pool);
  std::size_t evicted = 0;
  for (; entries != nullptr && evicted < count && entries->unpinned != 0; ++evicted) {
    const UnpinnedMap& part = entries->fresh_.empty() ? entries->reused_ : entries->fresh_;
    const auto victim = part.begin();
    const EntryId id = victim->second;
    _assert(entries->entries[id].block.use_count() == 1, "unpinned cache entry is pinned");
    // A large tier's victims lie scattered over its tables: load the next ones' parts early.
    if (evicted + 1 < count) {
      entries->prefetchVictimsAfter(part, victim);
    }
    RecycleKey(takeCacheEntry(*entries, id));
  }
  return evicted;
}

// Every entry whose page only the index holds, in the entry store's order, unsorted.
std::vector<PrefixCacheIndex::EvictableCandidate> PrefixCacheIndex::EvictableCandidates(
    const BlockPool& pool) const {
  std::vector<EvictableCandidate> candidates;
  const CacheEntries* entries = Entries(pool);
  if (entries == nullptr) {
    return candidates;
  }
  candidates.reserve(entries->entries.size());
  for (const CacheEntry& entry : entries->entries) {
    if (entry.block.use_count() == 1) {
      candidates.push_back(EvictableCandidate{entry.block->location(), entry.access_epoch,
                                              entry.logical_block, entry.boundary_kind,
                                              entry.reused});
    }
  }
  return candidates;
}

// True only when each occupied slot below `slot_count` has an entry whose page only the index
// holds; empty slots are skipped. Example: occupied {1, 0, 1, 1} with sole-held entries at slots
// 0, 2 and 3 gives true. An empty block or an unknown pool gives false.
bool PrefixCacheIndex::ParentIsFullyEvictable(const BlockPool& pool, int32_t lcm_block_id,
                                              int32_t slot_count) const {
  const BlockPool::LcmBlock& parent = pool.lcmBlock(lcm_block_id);
  const CacheEntries* entries = Entries(pool);
  if (parent.occupied_count == 0 || entries == nullptr) {
    return false;
  }
  for (int32_t slot = 0; slot < slot_count; ++slot) {
    const std::size_t s = static_cast<std::size_t>(slot);
    if (s >= parent.occupied.size() || parent.occupied[s] == 0) {
      continue;
    }
    const CacheEntry* entry = entries->FindAt(CacheBlockLocation{lcm_block_id, slot});
    if (entry == nullptr || entry->block.use_count() != 1) {
      return false;
    }
  }
  return true;
}

const PrefixCacheIndex::CacheEntry* PrefixCacheIndex::Find(const BlockPool& pool,
                                                           const CacheKey& key) const {
  return Find(pool, key, CacheKeyHash{}(key));
}

// Checks the key's group first; an unknown pool gives null.
const PrefixCacheIndex::CacheEntry* PrefixCacheIndex::Find(const BlockPool& pool,
                                                           const CacheKey& key,
                                                           std::size_t key_hash) const {
  validateKey(key);
  const CacheEntries* entries = Entries(pool);
  if (entries == nullptr) {
    return nullptr;
  }
  return entries->Find(key, key_hash);
}

const PrefixCacheIndex::CacheEntry* PrefixCacheIndex::FindAt(const BlockPool& pool,
                                                             CacheBlockLocation location) const {
  const CacheEntries* entries = Entries(pool);
  if (entries == nullptr) {
    return nullptr;
  }
  return entries->FindAt(location);
}

}  // namespace vantrel
