#include "cache/prefix/prefix_matcher.h"

#include <algorithm>

#include "common/check.h"

namespace vantrel {

namespace {

// Answers "is this key cached" for one probe: the index first, then the extra set.
class HitTest {
 public:
  HitTest(const PrefixCacheIndex& index, const BlockPool& pool, const CacheKeySet* extra_keys)
      : index_(index),
        pool_(pool),
        indexed_(index.Entries(pool) != nullptr),
        extra_keys_(extra_keys) {}

  bool operator()(const CacheKey& key) const {
    // Find validates the key; a pool with no entries has nothing to validate against.
    if (indexed_ && index_.Find(pool_, key) != nullptr) {
      return true;
    }
    return extra_keys_ != nullptr && extra_keys_->contains(key);
  }

 private:
  const PrefixCacheIndex& index_;
  const BlockPool& pool_;
  bool indexed_;
  const CacheKeySet* extra_keys_;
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
  const HitTest hit(index, pool, extra_keys);
  probe.hits.reserve(static_cast<std::size_t>(end - first));
  for (int32_t p = first; p < end && hit(keys[static_cast<std::size_t>(p)]); ++p) {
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
  const HitTest hit(index, pool, extra_keys);
  int32_t n = end;
  int32_t run = 0;
  for (int32_t p = end - 1; p >= first; --p) {
    if (hit(keys[static_cast<std::size_t>(p)])) {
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
