#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include "cache/core/block_pool.h"
#include "cache/prefix/cache_key.h"
#include "cache/prefix/prefix_index.h"
#include "scheduler/operations/cache_group_spec.h"

namespace vantrel {

// Flag j stands for probed key first + j: 1 when the match uses that key's cached page, 0 when
// the position belongs to the match but needs no page. The length is the matched key count.
struct GroupPrefixProbe {
  std::vector<uint8_t> hits;
};

using CacheKeySet = std::unordered_set<CacheKey, CacheKeyHash>;

// Which cached pages of a prefix one group's attention kind needs.
class PrefixMatcher {
 public:
  virtual ~PrefixMatcher() = default;
  // A match of some length uses every page below that length.
  virtual bool IsPrefixClosed() const = 0;
  // Pages needed before a page boundary to resume computation there.
  virtual int32_t BoundaryLookbackPages() const = 0;
  // Matches keys[first, min(size, max(limit, 0))) against the index's entries for `pool`, or
  // else against `extra_keys` when given (the outside storage tier's keys).
  virtual GroupPrefixProbe Probe(const PrefixCacheIndex& index, const BlockPool& pool,
                                 std::span<const CacheKey> keys, int32_t first, int32_t limit,
                                 const CacheKeySet* extra_keys) const = 0;
};

// Full attention: an unbroken run of cached pages from the start.
class FullAttnMatcher final : public PrefixMatcher {
 public:
  bool IsPrefixClosed() const override { return true; }
  int32_t BoundaryLookbackPages() const override { return 0; }
  GroupPrefixProbe Probe(const PrefixCacheIndex& index, const BlockPool& pool,
                         std::span<const CacheKey> keys, int32_t first, int32_t limit,
                         const CacheKeySet* extra_keys) const override;
};

// Sliding window (and recurrent state, as a window of 2 tokens): only the pages holding the
// window before the match's end, so holes further back are allowed.
class SwaMatcher final : public PrefixMatcher {
 public:
  SwaMatcher(int32_t block_granularity, int32_t sliding_window);

  bool IsPrefixClosed() const override { return false; }
  int32_t BoundaryLookbackPages() const override;
  GroupPrefixProbe Probe(const PrefixCacheIndex& index, const BlockPool& pool,
                         std::span<const CacheKey> keys, int32_t first, int32_t limit,
                         const CacheKeySet* extra_keys) const override;

  int32_t block_granularity() const { return block_granularity_; }
  int32_t sliding_window() const { return sliding_window_; }

 private:
  int32_t block_granularity_;
  int32_t sliding_window_;
};

std::unique_ptr<PrefixMatcher> MakePrefixMatcher(const CacheGroupSpec& spec);

}  // namespace vantrel
