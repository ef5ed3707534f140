#include "cache/prefix/prefix_matcher.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "common/check.h"

namespace vantrel {

namespace {

// Answers "is this key cached" for one probe: the index first, then the extra set. The probe
// walks its keys one by one in one direction; each key is hashed a few keys ahead of its test
// and its first slot in the index started loading then, so that a walk over an index far larger
// than the core's caches does not wait on memory once per key.
class HitTest {
 public:
  HitTest(const PrefixCacheIndex& index, const BlockPool& pool, const CacheKeySet* extra_keys,
          std::span<const CacheKey> keys, int32_t first, int32_t end, int32_t step)
      : index_(index),
        pool_(pool),
        entries_(index.Entries(pool)),
        extra_keys_(extra_keys),
        keys_(keys),
        first_(first),
        end_(end),
        step_(step) {}

  // Whether keys[p] is cached. Calls go p, p + step, p + 2 * step, ... from the walk's start.
  bool operator()(int32_t p) {
    if (!started_) {
      started_ = true;
      for (int32_t k = 0; k < kAhead; ++k) {
        prepare(p + k * step_);
      }
    }
    prepare(p + kAhead * step_);
    // Half-way there, the slot has loaded: start on the entries it names.
    if (const int32_t q = p + kAhead / 2 * step_; entries_ != nullptr && q >= first_ && q < end_) {
      entries_->PrefetchFind(hashes_[static_cast<std::size_t>(q) % kRing], true);
    }
    const CacheKey& key = keys_[static_cast<std::size_t>(p)];
    // Find validates the key; a pool with no entries has nothing to validate against.
    if (entries_ != nullptr &&
        index_.Find(pool_, key, hashes_[static_cast<std::size_t>(p) % kRing]) != nullptr) {
      return true;
    }
    return extra_keys_ != nullptr && extra_keys_->contains(key);
  }

 private:
  static constexpr int32_t kAhead = 8;
  static constexpr std::size_t kRing = 16;

  void prepare(int32_t p) {
    if (entries_ == nullptr || p < first_ || p >= end_) {
      return;
    }
    const CacheKey& key = keys_[static_cast<std::size_t>(p)];
    // The keys of one prefix page share its text: it is hashed once for all of them.
    if (text_ == nullptr || *text_ != key.content_hash) {
      digest_ = std::hash<std::string>{}(key.content_hash);
      text_ = &key.content_hash;
    }
    const std::size_t hash = CacheKeyHash::Combine(key, digest_);
    hashes_[static_cast<std::size_t>(p) % kRing] = hash;
    entries_->PrefetchFind(hash, false);
  }

  const PrefixCacheIndex& index_;
  const BlockPool& pool_;
  const PrefixCacheIndex::CacheEntries* entries_;
  const CacheKeySet* extra_keys_;
  std::span<const CacheKey> keys_;
  int32_t first_;
  int32_t end_;
  int32_t step_;
  bool started_ = false;
  const std::string* text_ = nullptr;
  std::size_t digest_ = 0;
  std::array<std::size_t, kRing> hashes_{};
};

int32_t ProbeEnd(std::span<const CacheKey> keys, int32_t limit) {
  const std::size_t bound = static_cast<std::size_t>(std::max(limit, 0));
  return static_cast<int32_t>(std::min(keys.size(), bound));
}

}  // namespace

GroupPrefixProbe FullAttnMatcher::Probe(const PrefixCacheIndex& index, const BlockPool& pool,
                                        std::span<const CacheKey> keys, int32_t first,
                                        int32_t limit, const CacheKeySet* extra_keys) const {
  GroupPrefixProbe probe;
  const int32_t end = ProbeEnd(keys, limit);
  if (first >= end) {
    return probe;
  }
  HitTest hit(index, pool, extra_keys, keys, first, end, 1);
  probe.hits.reserve(static_cast<std::size_t>(end - first));
  for (int32_t p = first; p < end && hit(p); ++p) {
    probe.hits.push_back(1);
  }
  return probe;
}

SwaMatcher::SwaMatcher(int32_t block_granularity, int32_t sliding_window)
    : block_granularity_(block_granularity), sliding_window_(sliding_window) {
  _assert(block_granularity > 0, "block_granularity must be > 0");
  _assert(sliding_window > 0, "sliding_window must be > 0");
}

int32_t SwaMatcher::BoundaryLookbackPages() const {
  // Pages holding the sliding_window - 1 tokens before a boundary; 64-bit so large sizes
  // cannot overflow the sum.
  const int64_t tokens = int64_t{block_granularity_} + sliding_window_ - 2;
  return static_cast<int32_t>(tokens / block_granularity_);
}

GroupPrefixProbe SwaMatcher::Probe(const PrefixCacheIndex& index, const BlockPool& pool,
                                   std::span<const CacheKey> keys, int32_t first, int32_t limit,
                                   const CacheKeySet* extra_keys) const {
  GroupPrefixProbe probe;
  const int32_t end = ProbeEnd(keys, limit);
  if (first >= end) {
    return probe;
  }
  const int32_t lookback = BoundaryLookbackPages();
  if (lookback == 0) {
    // A one-token window needs no page at all.
    probe.hits.assign(static_cast<std::size_t>(end - first), 0);
    return probe;
  }
  // Walk down from the end looking for `lookback` consecutive hits (or a shorter run that
  // reaches first); a miss restarts the run just below it.
  HitTest hit(index, pool, extra_keys, keys, first, end, -1);
  int32_t n = end;
  int32_t run = 0;
  for (int32_t p = end - 1; p >= first; --p) {
    if (hit(p)) {
      ++run;
      if (run == lookback || p == first) {
        probe.hits.assign(static_cast<std::size_t>(n - first), 0);
        std::fill(probe.hits.begin() + (p - first), probe.hits.end(), uint8_t{1});
        return probe;
      }
    } else {
      n = p;
      run = 0;
    }
  }
  return probe;
}

std::unique_ptr<PrefixMatcher> MakePrefixMatcher(const CacheGroupSpec& spec) {
  _assert(spec.block_granularity > 0, "group block_granularity must be > 0");
  switch (spec.kind) {
    case AttnKind::kFullAttention:
      return std::make_unique<FullAttnMatcher>();
    case AttnKind::kSlidingWindow:
      _assert(spec.sliding_window_tokens > 0, "sliding window group requires a positive window");
      return std::make_unique<SwaMatcher>(spec.block_granularity, spec.sliding_window_tokens);
    case AttnKind::kMambaState:
      // A window of 2 tokens: the lookback is exactly one page, the latest checkpoint.
      return std::make_unique<SwaMatcher>(spec.block_granularity, 2);
  }
  FatalCheck(false, "unknown AttnKind in coordinator group spec");
  return nullptr;
}

}  // namespace vantrel
