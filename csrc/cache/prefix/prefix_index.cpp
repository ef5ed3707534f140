#include "cache/prefix/prefix_index.h"

#include <algorithm>
#include <iterator>

#include "cache/prefix/prefix_matcher.h"
#include "cache/prefix/prefix_watch.h"
#include "common/check.h"

namespace vantrel {

namespace {

bool MatchedRangeInBounds(std::span<const CacheKey> keys, int32_t first,
                          const GroupPrefixProbe& probe) {
  return first >= 0 && static_cast<std::size_t>(first) + probe.hits.size() <= keys.size();
}

}  // namespace

void PrefixCacheIndex::validateKey(const CacheKey& key) const {
  _assert(key.group_id == group_id_, "cache key group does not match index");
  _assert(!key.content_hash.empty(), "cache key content hash must not be empty");
}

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

PrefixCacheIndex::CacheEntries& PrefixCacheIndex::entriesOrCreate(const BlockPool& pool) {
  if (CacheEntries* entries = mutableEntries(pool)) {
    return *entries;
  }
  pools_.emplace_back(&pool, std::make_unique<CacheEntries>());
  pools_.back().second->watch = watch_;
  return *pools_.back().second;
}

void PrefixCacheIndex::ReportKeysTo(PrefixWatch* watch) {
  watch_ = watch;
  for (auto& [pool, entries] : pools_) {
    entries->watch = watch;
  }
}

PrefixCacheIndex::CacheEntries::~CacheEntries() {
  for (const CacheEntry& entry : entries) {
    internal_cache_block_ref::CacheBlockControl* control = entry.block.control();
    if (control != nullptr && control->watcher() == this) {
      control->setWatcher(nullptr);
    }
  }
}

void PrefixCacheIndex::CacheEntries::PinChanged(const CacheBlock& block, bool pinned) noexcept {
  const auto at = by_location.find(block.location());
  FatalCheck(at != by_location.end(), "watched cache block has no index entry");
  CacheEntry& entry = *at->second;
  FatalCheck(entry.pin_node->first.pinned != pinned, "watched cache block changed pin state twice");
  ++changes;
  auto node = pin_order.extract(entry.pin_node);
  node.key().pinned = pinned;
  entry.pin_node = pin_order.insert(std::move(node)).position;
  unpinned = pinned ? unpinned - 1 : unpinned + 1;
}

void PrefixCacheIndex::watchEntry(CacheEntries& entries, EntryPosition position) {
  const bool pinned = position->block.use_count() != 1;
  position->pin_node =
      entries.pin_order
          .emplace(PinOrder{pinned, {position->access_epoch, position->block->location()}},
                   position)
          .first;
  entries.unpinned += pinned ? 0 : 1;
  ++entries.changes;
  internal_cache_block_ref::CacheBlockControl* control = position->block.control();
  // A page has one index entry at most: only one of them could be told of its pins.
  FatalCheck(control->watcher() == nullptr, "cache block is already indexed elsewhere");
  control->setWatcher(&entries);
}

void PrefixCacheIndex::refreshEpoch(CacheEntries& entries, CacheEntry& entry, uint64_t epoch) {
  if (entry.access_epoch == epoch) {
    return;
  }
  ++entries.changes;
  // Re-key the existing nodes: a refresh allocates nothing and searches only to re-insert.
  auto node = entries.eviction_order.extract(entry.eviction_node);
  auto pin_node = entries.pin_order.extract(entry.pin_node);
  node.key().access_epoch = epoch;
  pin_node.key().order.access_epoch = epoch;
  entry.access_epoch = epoch;
  entry.eviction_node = entries.eviction_order.insert(std::move(node)).position;
  entry.pin_node = entries.pin_order.insert(std::move(pin_node)).position;
}

void PrefixCacheIndex::raiseKind(CacheEntries& entries, CacheEntry& entry, CacheBoundaryKind kind) {
  if (kind > entry.boundary_kind) {
    entry.boundary_kind = kind;
    ++entries.changes;
  }
}

void PrefixCacheIndex::markReused(CacheEntries& entries, CacheEntry& entry) {
  if (!entry.reused) {
    entry.reused = true;
    ++entries.changes;
  }
}

uint64_t PrefixCacheIndex::Changes() const {
  uint64_t changes = 0;
  for (const auto& [pool, entries] : pools_) {
    changes += entries->changes;
  }
  return changes;
}

void PrefixCacheIndex::eraseCacheEntry(CacheEntries& entries, EntryPosition position) {
  (void)takeCacheEntry(entries, position);
}

CacheKey PrefixCacheIndex::takeCacheEntry(CacheEntries& entries, EntryPosition position) {
  internal_cache_block_ref::CacheBlockControl* control = position->block.control();
  if (control->watcher() == &entries) {
    control->setWatcher(nullptr);
  }
  entries.unpinned -= position->pin_node->first.pinned ? 0 : 1;
  ++entries.changes;
  if (entries.watch != nullptr) {
    entries.watch->Changed(position->key.content_hash);
  }
  entries.pin_order.erase(position->pin_node);
  entries.eviction_order.erase(position->eviction_node);
  entries.by_key.erase(position->key);
  entries.by_location.erase(position->block->location());
  CacheKey key = std::move(position->key);
  entries.entries.erase(position);
  return key;
}

void PrefixCacheIndex::Register(const BlockPool& pool, CacheBlockRef& block, const CacheKey& key,
                                uint64_t epoch, int32_t logical_block, CacheBoundaryKind kind,
                                NewlyIndexed* newly_indexed) {
  _assert(block && block.IsOwnedBy(pool), "cache block must belong to the target pool");
  const CacheBlockLocation location = block->location();
  const BlockPool::LcmBlock& parent = pool.lcmBlock(location.lcm_block_id);
  _assert(parent.bound && parent.group == group_id_,
          "cache block must belong to the prefix index group");
  validateKey(key);

  CacheEntries& entries = entriesOrCreate(pool);

  // The same page again: refresh it, it keeps its key and its first logical block.
  if (const auto at = entries.by_location.find(location); at != entries.by_location.end()) {
    CacheEntry& entry = *at->second;
    _assert(entry.key == key, "one cache block location cannot change cache key");
    raiseKind(entries, entry, kind);
    refreshEpoch(entries, entry, epoch);
    return;
  }

  // The same content on another page: keep the indexed page and hand it to the caller.
  if (const auto found = entries.by_key.find(key); found != entries.by_key.end()) {
    CacheEntry& entry = *found->second;
    raiseKind(entries, entry, kind);
    refreshEpoch(entries, entry, epoch);
    block = entry.block;
    return;
  }

  entries.entries.push_back(CacheEntry{key, block, epoch, logical_block, kind, false});
  const EntryPosition position = std::prev(entries.entries.end());
  entries.by_key.emplace(key, position);
  entries.by_location.emplace(location, position);
  position->eviction_node =
      entries.eviction_order.emplace(EvictionOrder{epoch, location}, position).first;
  watchEntry(entries, position);
  if (entries.watch != nullptr) {
    entries.watch->Changed(key.content_hash);
  }
  if (newly_indexed != nullptr) {
    newly_indexed->emplace_back(key, block);
  }
}

bool PrefixCacheIndex::RefreshIfIndexedAt(const BlockPool& pool, const CacheBlockRef& block,
                                          const std::string& content_hash, int32_t page_offset,
                                          uint64_t epoch, CacheBoundaryKind kind) {
  CacheEntries* entries = mutableEntries(pool);
  if (entries == nullptr || !block || !block.IsOwnedBy(pool)) {
    return false;
  }
  const auto at = entries->by_location.find(block->location());
  if (at == entries->by_location.end()) {
    return false;
  }
  CacheEntry& entry = *at->second;
  if (entry.key.page_offset != page_offset || entry.key.content_hash != content_hash) {
    return false;
  }
  raiseKind(*entries, entry, kind);
  refreshEpoch(*entries, entry, epoch);
  return true;
}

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
    const auto found = entries->by_key.find(key);
    _assert(found != entries->by_key.end(),
            "cached block disappeared between match probe and acquisition");
    CacheEntry& entry = *found->second;
    markReused(*entries, entry);
    refreshEpoch(*entries, entry, epoch);
    match.blocks[i] = entry.block;
  }
  return match;
}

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
    const auto found = entries->by_key.find(key);
    _assert(found != entries->by_key.end(), "cached block disappeared between match probes");
    locations.push_back(found->second->block->location());
  }
  return locations;
}

std::optional<CacheKey> PrefixCacheIndex::Evict(const BlockPool& pool,
                                                CacheBlockLocation location) {
  CacheEntries* entries = mutableEntries(pool);
  if (entries == nullptr) {
    return std::nullopt;
  }
  const auto at = entries->by_location.find(location);
  if (at == entries->by_location.end() || at->second->block.use_count() != 1) {
    return std::nullopt;
  }
  return takeCacheEntry(*entries, at->second);
}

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
    const auto at = entries->by_location.find(CacheBlockLocation{lcm_block_id, slot});
    if (at == entries->by_location.end() || at->second->block.use_count() != 1) {
      return false;
    }
  }
  return true;
}

const PrefixCacheIndex::CacheEntry* PrefixCacheIndex::Find(const BlockPool& pool,
                                                           const CacheKey& key) const {
  validateKey(key);
  const CacheEntries* entries = Entries(pool);
  if (entries == nullptr) {
    return nullptr;
  }
  const auto found = entries->by_key.find(key);
  return found == entries->by_key.end() ? nullptr : &*found->second;
}

const PrefixCacheIndex::CacheEntry* PrefixCacheIndex::FindAt(const BlockPool& pool,
                                                             CacheBlockLocation location) const {
  const CacheEntries* entries = Entries(pool);
  if (entries == nullptr) {
    return nullptr;
  }
  const auto at = entries->by_location.find(location);
  return at == entries->by_location.end() ? nullptr : &*at->second;
}

}  // namespace vantrel
