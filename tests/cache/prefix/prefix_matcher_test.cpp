/*
 * Tests the prefix matchers, which turn a run of cache keys into a per-position hit mask by
 * checking a PrefixCacheIndex, a BlockPool and an optional extra key set. MatcherFixture builds
 * those inputs from a pattern string, so each parameterized case reads as pattern, range and
 * expected mask. FullAttnMatcher is expected to take the unbroken run of hits starting at first.
 * SwaMatcher is expected to end at the latest run of its lookback pages, or at a shorter run that
 * reaches first. Further tests cover key validation, lookback counts, and constructor and factory
 * errors.
 */
#include "cache/prefix/prefix_matcher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::ErrorText;

std::string Hash(int i) {
  char buf[65];
  // %064x zero-pads to exactly 64 hex digits and buf keeps one byte for the terminator, so each i
  // gives a distinct, non-empty hash of the same length.
  std::snprintf(buf, sizeof buf, "%064x", i);
  return buf;
}

// Group defaults to 0, the group the fixture's index accepts; the validation test passes group 1
// to trigger the group mismatch error.
CacheKey Key(int i, uint32_t group = 0) { return CacheKey{0, group, Hash(i), 0}; }

// "1" for a used page, "0" for a position that needs none.
std::string Flags(const GroupPrefixProbe& probe) {
  std::string out;
  for (const uint8_t hit : probe.hits) {
    out += hit != 0 ? '1' : '0';
  }
  return out;
}

// A pattern of key positions: '1' is cached in the index, 'x' only in the extra key set, '.' is
// a miss. Key i of the probe is Key(i).
class MatcherFixture {
 public:
  MatcherFixture() {
    pool_.RegisterGroup(0, 1, 1);
    host_.RegisterGroup(0, 1, 1);
  }

  // Every position appends Key(i) to keys_, whatever its character, so the probe's key list always
  // has one key per pattern character and a '.' is simply a key found nowhere.
  void Load(const std::string& pattern) {
    for (int i = 0; i < static_cast<int>(pattern.size()); ++i) {
      keys_.push_back(Key(i));
      if (pattern[static_cast<std::size_t>(i)] == '1') {
        // A fresh block is taken from pool_ for each '1', so that key gets its own entry in index_
        // for that pool.
        auto refs = pool_.AcquireBlocks(0, 1, {});
        index_.Register(pool_, refs.at(0), Key(i), 1, i, CacheBoundaryKind::kInterior);
      } else if (pattern[static_cast<std::size_t>(i)] == 'x') {
        extra_.insert(Key(i));
      }
    }
  }

  std::string Probe(const PrefixMatcher& matcher, int32_t first, int32_t limit) const {
    return Flags(matcher.Probe(index_, pool_, keys_, first, limit, &extra_));
  }

  BlockPool pool_{16, {1}};
  // Load never registers anything against host_, so it stands for a pool with no index entries.
  BlockPool host_{4, {1}};
  PrefixCacheIndex index_{0};
  std::vector<CacheKey> keys_;
  CacheKeySet extra_;
};

struct ProbeCase {
  const char* name;
  // Full-attention cases leave page and window at 0 because FullAttnMatcher takes neither.
  int32_t page;    // sliding window only
  int32_t window;  // sliding window only
  std::string pattern;
  int32_t first;
  int32_t limit;
  std::string expected;
};

// Makes gtest print the case name rather than the raw bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class FullAttnProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(FullAttnProbeTest, MatchesUnbrokenRunFromFirst) {
  const ProbeCase& c = GetParam();
  MatcherFixture f;
  f.Load(c.pattern);
  // The expected mask is the run of hits from first, cut at the first miss, at limit, or at the
  // key count; a negative limit or first >= limit gives an empty mask.
  EXPECT_EQ(f.Probe(FullAttnMatcher(), c.first, c.limit), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, FullAttnProbeTest,
    ::testing::Values(ProbeCase{"stops_at_first_miss", 0, 0, "111.1", 0, 5, "111"},
                      ProbeCase{"first_equals_limit", 0, 0, "1111", 2, 2, ""},
                      ProbeCase{"first_past_limit", 0, 0, "1111", 3, 2, ""},
                      ProbeCase{"negative_limit", 0, 0, "1111", 0, -1, ""},
                      ProbeCase{"limit_past_keys", 0, 0, "1111", 0, 99, "1111"},
                      ProbeCase{"limit_cuts_run", 0, 0, "1111", 1, 3, "11"},
                      ProbeCase{"starts_at_first", 0, 0, ".111", 1, 4, "111"},
                      ProbeCase{"miss_at_first", 0, 0, ".111", 0, 4, ""},
                      ProbeCase{"first_at_key_count", 0, 0, "1111", 4, 9, ""},
                      ProbeCase{"extra_set_hits", 0, 0, "1x1.", 0, 4, "111"},
                      ProbeCase{"no_keys", 0, 0, "", 0, 4, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// In these cases the mask ends at the last position of the chosen run, and only the run's own
// pages are marked '1'. For example, "11.11." with (16, 32) needs 2 pages: positions 3 and 4 are
// both hits and position 5 is a miss, so the result is "00011". A run shorter than the lookback
// counts only when it starts at first: "1.1." gives "1" because the lone hit at 2 does not reach
// first.
class SwaProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(SwaProbeTest, MatchesLastWindowBeforeEnd) {
  const ProbeCase& c = GetParam();
  MatcherFixture f;
  f.Load(c.pattern);
  // A lookback of 0, as with window 1, needs no key at all, so the mask spans all of [first,
  // min(limit, keys)) as zeros.
  EXPECT_EQ(f.Probe(SwaMatcher(c.page, c.window), c.first, c.limit), c.expected);
}

// Lookback pages: (16, 32) -> 2, (16, 48) -> 3, (16, 64) -> 4, (16, 2) -> 1, (16, 1) -> 0.
INSTANTIATE_TEST_SUITE_P(
    Patterns, SwaProbeTest,
    ::testing::Values(ProbeCase{"skips_hole_before_window", 16, 32, "11.11.", 0, 6, "00011"},
                      ProbeCase{"short_run_touching_first", 16, 48, "11..", 0, 4, "11"},
                      ProbeCase{"whole_range_cached", 16, 32, "1111", 0, 4, "0011"},
                      ProbeCase{"short_run_after_restart", 16, 32, "1.1.", 0, 4, "1"},
                      ProbeCase{"miss_at_first_ends_search", 16, 32, ".1.1", 0, 4, ""},
                      ProbeCase{"nothing_cached", 16, 32, "....", 0, 4, ""},
                      ProbeCase{"nonzero_first", 16, 32, "..11.11", 2, 7, "00011"},
                      ProbeCase{"nonzero_first_short_run", 16, 48, "..11.", 2, 5, "11"},
                      ProbeCase{"limit_bounds_end", 16, 32, "1111", 0, 2, "11"},
                      ProbeCase{"limit_past_keys", 16, 32, "1111", 0, 99, "0011"},
                      ProbeCase{"first_equals_limit", 16, 32, "1111", 2, 2, ""},
                      ProbeCase{"negative_limit", 16, 32, "1111", 0, -3, ""},
                      ProbeCase{"four_page_window", 16, 64, "1111111", 0, 7, "0001111"},
                      ProbeCase{"four_page_window_hole", 16, 64, "11.1111..1", 0, 10, "0001111"},
                      ProbeCase{"extra_set_hits", 16, 32, "1x..", 0, 4, "11"},
                      ProbeCase{"extra_set_in_window", 16, 32, "..x1", 0, 4, "0011"},
                      ProbeCase{"one_token_window_needs_no_page", 16, 1, "....", 0, 4, "0000"},
                      ProbeCase{"one_token_window_range", 16, 1, "....", 1, 3, "00"},
                      ProbeCase{"one_token_window_empty_range", 16, 1, "....", 3, 3, ""},
                      ProbeCase{"state_needs_last_key_only", 16, 2, ".1.1", 0, 4, "0001"},
                      ProbeCase{"state_latest_checkpoint", 16, 2, ".11.", 0, 4, "001"},
                      ProbeCase{"state_checkpoint_at_first", 16, 2, "1...", 0, 4, "1"},
                      ProbeCase{"state_nothing", 16, 2, "....", 0, 4, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every expected count in this table equals ceil((window - 1) / page). For example (16, 18) gives
// ceil(17/16) = 2 and (16, 16) gives ceil(15/16) = 1. The last case puts both values at the int32
// maximum.
TEST(PrefixMatcher, LookbackPages) {
  struct Case {
    int32_t page;
    int32_t window;
    int32_t expected;
  };
  for (const Case& c : std::vector<Case>{{16, 64, 4},
                                         {16, 17, 1},
                                         {16, 16, 1},
                                         {16, 18, 2},
                                         {16, 1, 0},
                                         {16, 2, 1},
                                         {1, 5, 4},
                                         {2147483647, 2147483647, 1}}) {
    SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.window));
    EXPECT_EQ(SwaMatcher(c.page, c.window).BoundaryLookbackPages(), c.expected);
  }
  EXPECT_EQ(FullAttnMatcher().BoundaryLookbackPages(), 0);
  // Only full attention reports itself as prefix-closed; the sliding-window matcher does not.
  EXPECT_TRUE(FullAttnMatcher().IsPrefixClosed());
  EXPECT_FALSE(SwaMatcher(16, 64).IsPrefixClosed());
}

TEST(PrefixMatcher, SwaMatcherChecksSizes) {
  EXPECT_EQ(ErrorText([] { SwaMatcher(0, 5); }), "block_granularity must be > 0");
  // Both values are invalid here, but the granularity message comes out, so block_granularity is
  // checked before sliding_window.
  EXPECT_EQ(ErrorText([] { SwaMatcher(-1, 0); }), "block_granularity must be > 0");
  EXPECT_EQ(ErrorText([] { SwaMatcher(16, 0); }), "sliding_window must be > 0");
  EXPECT_EQ(ErrorText([] { SwaMatcher(16, -4); }), "sliding_window must be > 0");
}

TEST(PrefixMatcher, ProbeValidatesKeysOnlyWhenThePoolHasEntries) {
  MatcherFixture f;
  f.Load("11");
  const FullAttnMatcher full;
  const SwaMatcher swa(16, 32);
  const std::vector<CacheKey> other_group{Key(0, 1)};
  const std::vector<CacheKey> empty_hash{CacheKey{}};
  // Both matcher kinds must apply the same key checks, so each assertion below runs once per
  // matcher.
  for (const PrefixMatcher* m : std::vector<const PrefixMatcher*>{&full, &swa}) {
    EXPECT_EQ(ErrorText([&] { m->Probe(f.index_, f.pool_, other_group, 0, 1, nullptr); }),
              "cache key group does not match index");
    EXPECT_EQ(ErrorText([&] { m->Probe(f.index_, f.pool_, empty_hash, 0, 1, &f.extra_); }),
              "cache key content hash must not be empty");
    // The host pool has no entries: nothing to validate, and nothing matches.
    EXPECT_EQ(Flags(m->Probe(f.index_, f.host_, other_group, 0, 1, nullptr)), "");
    EXPECT_EQ(Flags(m->Probe(f.index_, f.host_, f.keys_, 0, 2, nullptr)), "");
    // Keys outside [first, end) are never examined.
    std::vector<CacheKey> tail_bad = f.keys_;
    tail_bad.push_back(Key(5, 1));
    // Index 2 holds a key from group 1, but the range ends at 2, so the probe never checks it and
    // matches both cached pages.
    EXPECT_EQ(Flags(m->Probe(f.index_, f.pool_, tail_bad, 0, 2, nullptr)), "11");
  }
  // A one-token window looks at no key at all.
  EXPECT_EQ(Flags(SwaMatcher(16, 1).Probe(f.index_, f.pool_, other_group, 0, 1, nullptr)), "0");
}

TEST(PrefixMatcher, ExtraSetServesAPoolWithoutEntries) {
  MatcherFixture f;
  f.Load("xx");
  // Only 'x' positions were loaded, so the index holds no entries for pool_, yet the extra set
  // alone still produces hits.
  EXPECT_EQ(f.index_.Entries(f.pool_), nullptr);
  EXPECT_EQ(f.Probe(FullAttnMatcher(), 0, 2), "11");
  // Window 2 needs one lookback page, so only the last position is marked: "01".
  EXPECT_EQ(f.Probe(SwaMatcher(16, 2), 0, 2), "01");
  // Without the extra set nothing else holds these keys, so the mask is empty.
  EXPECT_EQ(Flags(FullAttnMatcher().Probe(f.index_, f.pool_, f.keys_, 0, 2, nullptr)), "");
}

struct MakeCase {
  const char* name;
  CacheGroupSpec spec;
  const char* error;  // null when the spec is accepted
  bool prefix_closed;
  int32_t lookback;
  // For kMambaState the expected matcher is an SwaMatcher with window 2 (lookback 1) whatever the
  // page size, as the two state cases show.
  int32_t window;  // the SwaMatcher's window; 0 for full attention
};

void PrintTo(const MakeCase& c, std::ostream* os) { *os << c.name; }

class MakePrefixMatcherTest : public ::testing::TestWithParam<MakeCase> {};

TEST_P(MakePrefixMatcherTest, BuildsMatcherForKind) {
  const MakeCase& c = GetParam();
  if (c.error != nullptr) {
    EXPECT_EQ(ErrorText([&] { MakePrefixMatcher(c.spec); }), c.error);
    return;
  }
  const std::unique_ptr<PrefixMatcher> matcher = MakePrefixMatcher(c.spec);
  ASSERT_NE(matcher, nullptr);
  EXPECT_EQ(matcher->IsPrefixClosed(), c.prefix_closed);
  EXPECT_EQ(matcher->BoundaryLookbackPages(), c.lookback);
  // The cast result is looked at only when a sliding window is expected; otherwise the matcher
  // must be a FullAttnMatcher.
  const auto* swa = dynamic_cast<const SwaMatcher*>(matcher.get());
  if (c.window == 0) {
    EXPECT_NE(dynamic_cast<const FullAttnMatcher*>(matcher.get()), nullptr);
  } else {
    ASSERT_NE(swa, nullptr);
    EXPECT_EQ(swa->block_granularity(), c.spec.block_granularity);
    EXPECT_EQ(swa->sliding_window(), c.window);
  }
}

CacheGroupSpec Spec(AttnKind kind, int32_t window, int32_t page) {
  CacheGroupSpec spec;
  spec.kind = kind;
  spec.sliding_window_tokens = window;
  spec.block_granularity = page;
  return spec;
}

// The error cases show the factory's check order: block_granularity first, then the window, and
// the window only for sliding-window specs; "full_ignores_window" accepts 64 and still builds a
// full-attention matcher.
INSTANTIATE_TEST_SUITE_P(
    Specs, MakePrefixMatcherTest,
    ::testing::Values(
        MakeCase{"full", Spec(AttnKind::kFullAttention, 0, 16), nullptr, true, 0, 0},
        MakeCase{"full_ignores_window", Spec(AttnKind::kFullAttention, 64, 16), nullptr, true, 0,
                 0},
        MakeCase{"sliding", Spec(AttnKind::kSlidingWindow, 64, 16), nullptr, false, 4, 64},
        MakeCase{"state", Spec(AttnKind::kMambaState, 0, 16), nullptr, false, 1, 2},
        MakeCase{"state_one_token_pages", Spec(AttnKind::kMambaState, 0, 1), nullptr, false, 1, 2},
        MakeCase{"full_zero_page", Spec(AttnKind::kFullAttention, 0, 0),
                 "group block_granularity must be > 0", false, 0, 0},
        MakeCase{"state_negative_page", Spec(AttnKind::kMambaState, 0, -16),
                 "group block_granularity must be > 0", false, 0, 0},
        MakeCase{"sliding_zero_window", Spec(AttnKind::kSlidingWindow, 0, 16),
                 "sliding window group requires a positive window", false, 0, 0},
        MakeCase{"sliding_negative_window", Spec(AttnKind::kSlidingWindow, -1, 16),
                 "sliding window group requires a positive window", false, 0, 0},
        MakeCase{"page_checked_before_window", Spec(AttnKind::kSlidingWindow, 0, 0),
                 "group block_granularity must be > 0", false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrefixMatcherDeathTest, UnknownAttnKindIsFatal) {
  // EXPECT_DEATH requires the process to end with this message; an error that is only reported and
  // caught would make this test fail.
  EXPECT_DEATH(MakePrefixMatcher(Spec(static_cast<AttnKind>(3), 0, 16)),
               "unknown AttnKind in coordinator group spec");
}

}  // namespace
}  // namespace vantrel
