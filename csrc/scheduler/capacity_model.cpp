/*
 * Works out from the configuration alone how many pages each cache group needs at peak, for one
 * request of a given length or for a full batch, and how many LCM blocks those pages take. The
 * constructor validates the configuration and records, per group and in configuration order, its
 * granularities and what a prefix matcher reports about it. Both page methods choose a rule per
 * group from the role, the group's family and retention, and whether it is prefix-closed;
 * PagesPerGroup gathers the answers. MaxSingleRequestTokens searches for the longest request whose
 * pages fit a block budget. Counts that overflow saturate at the 64-bit maximum.
 */
#include "scheduler/capacity_model.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>

#include "cache/prefix/prefix_matcher.h"
#include "common/check.h"
#include "scheduler/operations/cache.h"
#include "scheduler/operations/group_demands.h"

namespace vantrel {
namespace {

// Rounds up, e.g. ceilDiv(10, 4) = 2 + 1 = 3 and ceilDiv(8, 4) = 2 + 0 = 2.
int64_t ceilDiv(int64_t x, int64_t y) {
  _assert(x >= 0 && y > 0, "ceilDiv requires non-negative value and positive divisor");
  // Same value as (x + y - 1) / y without overflowing for x near the 64-bit limit.
  return x / y + (x % y != 0 ? 1 : 0);
}

// Page and block counts are non-negative, so these only overflow upwards; they saturate there
// because the caller may pass any 64-bit total and such a count fits no pool anyway.
int64_t SaturatingAdd(int64_t x, int64_t y) {
  int64_t sum = 0;
  return __builtin_add_overflow(x, y, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

int64_t SaturatingMul(int64_t x, int64_t y) {
  int64_t product = 0;
  return __builtin_mul_overflow(x, y, &product) ? std::numeric_limits<int64_t>::max() : product;
}

bool IsSliding(const CacheGroupConfig& group) {
  return group.retention == CacheGroupConfig::Retention::SlidingWindow;
}

int64_t WindowTokens(const CacheGroupConfig& group) {
  // Present and positive for every validated sliding group.
  return group.sliding_window_tokens.value_or(0);
}

// One page count per cache group, as `need(index, capacity, group)` works it out; nothing
// when no capacity rule fits the group.
template <typename Need>
std::vector<int64_t> PagesPerGroup(const std::vector<CapacityModel::GroupCapacity>& capacities,
                                   const std::vector<CacheGroupConfig>& groups, Need need) {
  std::vector<int64_t> pages;
  pages.reserve(capacities.size());
  // Indexes `capacities` and `groups` with the same `i`, so both must list the groups in the same
  // order and be at least as long as `capacities`.
  for (std::size_t i = 0; i < capacities.size(); ++i) {
    const std::optional<int64_t> pages_needed = need(i, capacities[i], groups[i]);
    // The configuration checks leave no other kind of group.
    FatalCheck(pages_needed.has_value(), "capacity model: cache group fits no capacity rule");
    pages.push_back(pages_needed.value_or(0));
  }
  return pages;
}

}  // namespace

CapacityModel::CapacityModel(const SchedulerConfig& config) : config_(config) {
  config_.ValidateCapacityInputs();
  const std::vector<CacheGroupSpec> specs = MakeSpecsFromConfig(config_);
  groups_.reserve(specs.size());
  // Specs follow config.cache_groups, so groups_[i] describes config_.cache_groups[i]; each
  // matcher only answers the two questions and is destroyed at the end of its iteration.
  for (const CacheGroupSpec& spec : specs) {
    const std::unique_ptr<PrefixMatcher> matcher = MakePrefixMatcher(spec);
    groups_.push_back(GroupCapacity{spec.block_granularity, spec.cache_blocks_per_lcm_block,
                                    matcher->IsPrefixClosed(), matcher->BoundaryLookbackPages()});
  }
}

int64_t CapacityModel::decodeWidth() const { return config_.decode_input_tokens; }

int64_t CapacityModel::protectedTokens() const {
  // A prefill worker never decodes ahead, so nothing is in flight beyond what it scheduled.
  return config_.role == Role::P ? 0 : int64_t{config_.overlap_schedule_depth} * decodeWidth();
}

int64_t CapacityModel::LcmBlocksNeededFor(std::span<const int64_t> group_pages) const {
  _assert(group_pages.size() == groups_.size(), "page demand requires one entry per cache group");
  int64_t blocks = 0;
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    _assert(group_pages[i] >= 0, "group page demand must be non-negative");
    // Rounds up per group before summing, e.g. 5 pages at 4 blocks per LCM block take 2 LCM
    // blocks.
    blocks = SaturatingAdd(blocks, ceilDiv(group_pages[i], groups_[i].cache_blocks_per_lcm_block));
  }
  return blocks;
}

std::vector<int64_t> CapacityModel::SingleRequestGroupPages(int32_t token_limit) const {
  _assert(token_limit >= 0, "single-request token limit must be non-negative");
  const int64_t tl = token_limit;
  const int64_t pg = config_.prefix_granularity;
  const int64_t t = config_.max_scheduled_tokens;
  const int64_t w = decodeWidth();
  const int64_t m = protectedTokens();
  const Role role = config_.role;

  // Example with tl = 20, w = 1, t = 32, pg = 16: v = 19, not chunked, u = min(16, 15) = 15, l =
  // min(3, 15) = 3, b = 0. With tl = 100: v = 99, chunked, l = b = 15.
  const int64_t v = std::max<int64_t>(tl - w, 0);
  const int64_t c = tl + m;
  const bool chunked = v > t;
  const int64_t u = std::min(t - pg, pg - 1);
  const int64_t l = std::max<int64_t>(0, std::min(v - pg, u));
  const int64_t b = std::max<int64_t>(0, std::min(v - 2 * pg, u));

  const auto group_pages = [&](std::size_t, const GroupCapacity& cap,
                               const CacheGroupConfig& group) -> std::optional<int64_t> {
    const int64_t p = cap.block_granularity;
    const int64_t lookback = cap.boundary_lookback_pages;
    // A role P worker gets no snapshot reserve, matching protectedTokens, which is also 0 for it.
    const int64_t snapshot = role == Role::P ? 0 : SnapshotStateReserveTokens(p, w + m);
    auto state_pages = [&]() -> int64_t {
      // Disabling the prefix cache drops the lookback from the single-chunk figure only; the
      // chunked figure `g` keeps it.
      const int64_t f =
          (config_.disable_prefix_cache ? 0 : lookback) + 1 + ceilDiv(l + snapshot, p);
      const int64_t g = chunked ? lookback + 1 + ceilDiv(b + snapshot, p) : 0;
      return std::max(f, g);
    };

    // The order of these checks decides the rule; a prefix-closed group holds every token plus the
    // protected ones, e.g. c = 108 with p = 16 takes 7 pages.
    if (cap.prefix_closed) {
      return ceilDiv(c, p);
    }
    if (role == Role::D && group.transfer_policy == CacheTransferPolicy::LatestSnapshot) {
      // An empty request needs nothing; any other takes at least 2 pages.
      return tl == 0 ? 0 : std::max<int64_t>(2, state_pages());
    }
    if (role == Role::D && IsSliding(group)) {
      // The smaller of the full history and the lookback plus what the window, the decode width
      // and the protected tokens span.
      return std::min(ceilDiv(c, p),
                      lookback + ceilDiv(WindowTokens(group) - 1 + w + m + p - 1, p));
    }
    if (role != Role::D && group.family == CacheGroupFamily::State) {
      return tl == 0 ? 0 : state_pages();
    }
    if (role != Role::D && IsSliding(group)) {
      if (!chunked) {
        return ceilDiv(v + w + m, p);
      }
      // The largest of three peaks for a chunked prefill: a full chunk behind the lookback, a
      // chunk plus the decode and protected tokens, and the last chunk, at most t, with them
      // behind the lookback.
      return std::max({lookback + ceilDiv(t, p), ceilDiv(t + w + m, p),
                       lookback + ceilDiv(std::min(t, v - t) + w + m, p)});
    }
    // Reaching here trips the FatalCheck in PagesPerGroup.
    return std::nullopt;
  };
  return PagesPerGroup(groups_, config_.cache_groups, group_pages);
}

int32_t CapacityModel::MaxSingleRequestTokens(int64_t usable_lcm_blocks) const {
  int64_t lo = 0;
  int64_t hi = std::numeric_limits<int32_t>::max();
  // Rounding `mid` up keeps the loop moving when hi = lo + 1 (lo = 5, hi = 6 tests 6); the result
  // is 0 when even 1 token does not fit.
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo + 1) / 2;
    const std::vector<int64_t> pages = SingleRequestGroupPages(static_cast<int32_t>(mid));
    if (LcmBlocksNeededFor(pages) <= usable_lcm_blocks) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return static_cast<int32_t>(lo);
}

std::vector<int64_t> CapacityModel::ConcurrentGroupPages(int64_t max_total_tokens,
                                                         int32_t max_context_len) const {
  // Negative inputs throw before any sizing is done.
  if (max_total_tokens < 0) {
    throw std::invalid_argument("CapacityModel: max_total_tokens must be >= 0");
  }
  if (max_context_len < 0) {
    throw std::invalid_argument("CapacityModel: max_context_len must be >= 0");
  }
  const int64_t a = max_total_tokens;
  const int64_t x = max_context_len;
  const int64_t r = config_.max_batch_size;
  const int64_t t = config_.max_scheduled_tokens;
  const int64_t w = decodeWidth();
  const int64_t m = protectedTokens();
  const std::vector<int64_t> single = SingleRequestGroupPages(max_context_len);

  const auto group_pages = [&](std::size_t i, const GroupCapacity& cap,
                               const CacheGroupConfig& group) -> std::optional<int64_t> {
    const int64_t p = cap.block_granularity;
    const int64_t lookback = cap.boundary_lookback_pages;
    // Every request may hold a partly filled page beyond its share of the tokens.
    const int64_t dense = SaturatingAdd(SaturatingMul(r, ceilDiv(m + p - 1, p)), ceilDiv(a, p));

    // Unlike the single-request rules, the family is checked before prefix-closure here; every
    // batch slot may hold a full single-request state footprint sized for max_context_len.
    if (group.family == CacheGroupFamily::State) {
      return SaturatingMul(r, single[i]);
    }
    if (cap.prefix_closed) {
      return dense;
    }
    if (IsSliding(group)) {
      // Caps the window by the context length, so requests shorter than the window need only their
      // own tokens plus decode and protected ones.
      const int64_t window = ceilDiv(std::min(WindowTokens(group) - 1, x) + w + m + p - 1, p);
      if (config_.role == Role::D) {
        // Role D takes the smaller of the dense figure and a window plus lookback per request.
        return std::min(dense, SaturatingMul(r, lookback + window));
      }
      // One lookback and one scheduled chunk, bounded by the total tokens, are shared across the
      // batch on top of a window per request.
      return SaturatingAdd(SaturatingMul(r, window), lookback + ceilDiv(std::min(t, a), p));
    }
    return std::nullopt;
  };
  return PagesPerGroup(groups_, config_.cache_groups, group_pages);
}

}  // namespace vantrel
