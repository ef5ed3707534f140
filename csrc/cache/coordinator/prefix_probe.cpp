// Prefix probing: how much of a prompt each tier already holds. Reads only.
#include <algorithm>
#include <limits>

#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {

namespace {

// The keys of `hashes` for `group`, `per_page` to a prefix page, written over `keys`: a key
// that is already there keeps its text's storage.
void WriteGroupKeys(std::span<const std::string> hashes, uint32_t group, std::size_t per_page,
                    std::vector<CacheKey>& keys) {
  // The product is formed in 128 bits, so per_page times the hash count cannot wrap before the
  // size_t check. For example, 4 keys per page and 3 hashes give 12 keys.
  const unsigned __int128 total =
      static_cast<unsigned __int128>(per_page) * static_cast<unsigned __int128>(hashes.size());
  _assert(total <= std::numeric_limits<std::size_t>::max(),
          "expanded cache key count exceeds size_t range");
  // resize keeps the elements already there, so a reused vector's keys keep their string storage
  // and the assign below can reuse it. Growing appends new keys and shrinking drops the tail.
  keys.resize(static_cast<std::size_t>(total));
  std::size_t k = 0;
  for (const std::string& hash : hashes) {
    for (std::size_t offset = 0; offset < per_page; ++offset) {
      // Keys are laid out page by page. With 2 hashes and per_page 3, keys 0 to 2 are hash 0 at
      // offsets 0 to 2, and keys 3 to 5 are hash 1 at the same offsets.
      CacheKey& key = keys[k++];
      key.reserved = 0;
      key.group_id = group;
      key.content_hash.assign(hash);
      key.page_offset = static_cast<int32_t>(offset);
    }
  }
}

}  // namespace

std::vector<CacheKey> CacheCoordinator::keysForGroup(std::span<const std::string> hashes,
                                                     uint32_t group) const {
  // The check comes before group indexes geometries_.
  _assert(group < groups_.size(), "cache key group id out of range");
  std::vector<CacheKey> keys;
  WriteGroupKeys(
      hashes, group,
      static_cast<std::size_t>(prefix_granularity_ / geometries_[group].block_granularity()), keys);
  return keys;
}

std::vector<std::vector<CacheKey>> CacheCoordinator::buildGroupKeys(
    std::span<const std::string> hashes) const {
  std::vector<std::vector<CacheKey>> keys;
  keys.reserve(groups_.size());
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    // When a spare vector is left from RecycleProbeKeys, it replaces the empty run so its key
    // storage is written over rather than allocated again.
    std::vector<CacheKey>& run = keys.emplace_back();
    if (!spare_probe_keys_.empty()) {
      run = std::move(spare_probe_keys_.back());
      spare_probe_keys_.pop_back();
    }
    // The geometry is looked up by the allocator's group id, while the resulting run sits at
    // position g of the result.
    const uint32_t group = groups_[g].allocator.group_id();
    WriteGroupKeys(
        hashes, group,
        static_cast<std::size_t>(prefix_granularity_ / geometries_[group].block_granularity()),
        run);
  }
  return keys;
}

void CacheCoordinator::RecycleProbeKeys(std::vector<std::vector<CacheKey>>&& keys) const {
  for (std::vector<CacheKey>& run : keys) {
    // Only runs that hold storage are kept, and the spare list never grows past one run per group.
    if (run.capacity() != 0 && spare_probe_keys_.size() < groups_.size()) {
      spare_probe_keys_.push_back(std::move(run));
    }
  }
  // Runs not kept are freed here, and the caller's vector is left empty.
  keys.clear();
}

namespace {

void CheckProbeLength(std::size_t num_hashes, int32_t prefix_granularity) {
  // The check keeps the prompt length in tokens, num_prefix_pages times the granularity, within
  // int32. With granularity 16, at most 134217727 hashes pass.
  _assert(num_hashes <=
              static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / prefix_granularity),
          "prefix length exceeds int32 token range");
}

}  // namespace

template <CacheTier T>
CacheCoordinator::PrefixProbe::Tier CacheCoordinator::probeTierWithKeys(
    std::span<const std::vector<CacheKey>> keys, std::span<const std::size_t> order,
    int32_t num_prefix_pages, int32_t start_tokens) const {
  const BlockPool& pool = tierPool<T>();
  // On the host tier with storage keys on, the matcher also receives storage_keys_ as the extra
  // key set.
  const CacheKeySet* extra =
      (T == CacheTier::kHost && storage_keys_enabled_) ? &storage_keys_ : nullptr;
  PrefixProbe::Tier tier;
  tier.groups.resize(groups_.size());
  // With no groups in the order, every group result stays default and both hit counts stay 0.
  if (order.empty()) {
    return tier;
  }
  const int32_t g = prefix_granularity_;
  // limit starts at the whole prompt in tokens and can only shrink as groups report fewer hits.
  int32_t limit = num_prefix_pages * g;
  int32_t closed = 0;
  // Matched tokens of a flag vector, rounded down to whole prefix pages.
  auto matched = [&](std::size_t flags, int32_t page) {
    // Example: start_tokens 0, page 16, g 64 and 5 hits give 80 tokens, which round down to 64.
    // The int64 product cannot overflow.
    const int64_t m = static_cast<int64_t>(flags) * page + start_tokens;
    return static_cast<int32_t>(m - m % g);
  };
  auto probe = [&](std::size_t group_number) {
    const CacheGroup& group = groups_[group_number];
    const int32_t page = geometries_[group_number].block_granularity();
    // Token positions are turned into this group's block positions, so the probe covers blocks
    // from start_tokens / page to limit / page.
    tier.groups[group_number] = group.matcher->Probe(group.index, pool, keys[group_number],
                                                     start_tokens / page, limit / page, extra);
    // Each group can only lower the common limit, never raise it.
    limit = std::min(limit, matched(tier.groups[group_number].hits.size(), page));
  };
  for (const std::size_t group_number : order) {
    probe(group_number);
    if (groups_[group_number].matcher->IsPrefixClosed()) {
      // closed ends as the limit just after the last prefix-closed group in the order. Groups
      // probed after it may lower limit but leave closed unchanged.
      closed = limit;
    }
  }
  // A sliding-window match needs its tail window, so a shorter common prefix may need a
  // different answer: probe again until nothing reaches past the limit.
  bool probed = true;
  // Since limit never grows, probing again stops once no windowed group reaches past it.
  // Prefix-closed groups are not probed again; their extra hits are trimmed below.
  while (probed) {
    probed = false;
    for (const std::size_t group_number : order) {
      const CacheGroup& group = groups_[group_number];
      const int32_t page = geometries_[group_number].block_granularity();
      const int64_t reach =
          static_cast<int64_t>(tier.groups[group_number].hits.size()) * page + start_tokens;
      if (!group.matcher->IsPrefixClosed() && reach > limit) {
        probe(group_number);
        probed = true;
      }
    }
  }
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    const int32_t page = geometries_[i].block_granularity();
    // Example: limit 64, start_tokens 0 and page 16 keep 4 hits; longer hit vectors are cut to
    // that length.
    const std::size_t keep = static_cast<std::size_t>((limit - start_tokens) / page);
    std::vector<uint8_t>& hits = tier.groups[i].hits;
    if (keep < hits.size()) {
      hits.resize(keep);
    }
  }
  tier.hit_tokens = limit;
  tier.prefix_closed_hit_tokens = closed;
  return tier;
}

template CacheCoordinator::PrefixProbe::Tier
    CacheCoordinator::probeTierWithKeys<CacheTier::kDevice>(std::span<const std::vector<CacheKey>>,
                                                            std::span<const std::size_t>, int32_t,
                                                            int32_t) const;
template CacheCoordinator::PrefixProbe::Tier CacheCoordinator::probeTierWithKeys<CacheTier::kHost>(
    std::span<const std::vector<CacheKey>>, std::span<const std::size_t>, int32_t, int32_t) const;

CacheCoordinator::PrefixProbe CacheCoordinator::ProbePrefix(
    std::span<const std::string> hashes) const {
  CheckProbeLength(hashes.size(), prefix_granularity_);
  const int32_t n = static_cast<int32_t>(hashes.size());
  PrefixProbe probe;
  probe.keys = buildGroupKeys(hashes);
  // The device tier is probed from token 0. The host tier starts at the device hit, so it looks
  // only for the continuation beyond what the device holds.
  probe.device = probeTierWithKeys<CacheTier::kDevice>(probe.keys, probe_order_, n, 0);
  if (host_pool_ != nullptr) {
    probe.host =
        probeTierWithKeys<CacheTier::kHost>(probe.keys, probe_order_, n, probe.device.hit_tokens);
  }
  return probe;
}

CacheCoordinator::PrefixProbe CacheCoordinator::ProbeDecodeDevicePrefix(
    std::span<const std::string> hashes) const {
  CheckProbeLength(hashes.size(), prefix_granularity_);
  const int32_t n = static_cast<int32_t>(hashes.size());
  std::vector<std::size_t> order;
  order.reserve(probe_order_.size());
  for (const std::size_t group_number : probe_order_) {
    // State groups are left out of the order, so they cannot lower the decode worker's hit.
    if (groups_[group_number].spec.kind != AttnKind::kMambaState) {
      order.push_back(group_number);
    }
  }
  PrefixProbe probe;
  probe.keys = buildGroupKeys(hashes);
  probe.device = probeTierWithKeys<CacheTier::kDevice>(probe.keys, order, n, 0);
  _assert(probe.device.hit_tokens >= 0, "decode destination state coverage is negative");
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    if (groups_[i].spec.kind != AttnKind::kMambaState) {
      continue;
    }
    const int32_t page = geometries_[i].block_granularity();
    // Example: a hit of 128 tokens with page 64 gives 2 zero entries for the state group.
    const std::size_t holes = static_cast<std::size_t>(probe.device.hit_tokens / page);
    _assert(holes <= probe.keys[i].size(),
            "decode destination state hole count is outside the probed range");
    // The transfer fills these pages; the state groups never limit a decode worker's hit.
    probe.device.groups[i].hits.assign(holes, 0);
  }
  return probe;
}

int32_t CacheCoordinator::PromotionBoundaryTokens(const PrefixProbe& probe) const {
  const int32_t closed =
      std::max(probe.device.prefix_closed_hit_tokens, probe.host.prefix_closed_hit_tokens);
  const int32_t all = std::max(probe.device.hit_tokens, probe.host.hit_tokens);
  // A nonzero result appears only when the prefix-closed groups reached further on either tier
  // than the common hit of both tiers. Example: closed 128 and all 64 return 128, while closed 64
  // and all 64 return 0.
  return closed > all ? closed : 0;
}

}  // namespace vantrel
