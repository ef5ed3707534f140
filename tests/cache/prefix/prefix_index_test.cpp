/*
 * Exercises PrefixCacheIndex, which maps content keys to pages of a BlockPool separately for each
 * pool, through its public calls: registering pages one at a time or a table at a time, looking
 * them up by key or by location, evicting unpinned ones, and acquiring the pages a prefix probe
 * flags. A fixture builds a device pool and a host pool with two groups each, hands out pages in a
 * fixed location order, and reads back the index's eviction order and unpinned walk so each test
 * can compare locations. ExpectConsistent cross-checks the key map, the location map, the eviction
 * order and the pin bookkeeping after steps that reorder them. Parameterized suites cover eviction
 * ordering, whether an LCM block can be evicted whole, and lookup errors. The last tests follow
 * how copying, moving and resetting handles pins and unpins pages, including after the index
 * itself is gone.
 */
#include "cache/prefix/prefix_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cache/prefix/prefix_matcher.h"
#include "test_support/error_text.h"
#include "test_support/pin_order_check.h"

namespace vantrel {
namespace {

using testing::ErrorText;
using Loc = CacheBlockLocation;
using Kind = CacheBoundaryKind;
using Entries = PrefixCacheIndex::CacheEntries;

// Formats i as 64 zero-padded lowercase hex digits, so distinct i give distinct non-empty hashes
// of one fixed length; Hash(10) is 63 zeros followed by "a". The 65-byte buffer leaves room for
// the terminator.
std::string Hash(int i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", i);
  return buf;
}

// The first field is always 0 here. Tests vary group to trigger the index's group check, and vary
// offset to get a distinct key for the same content.
CacheKey Key(int i, uint32_t group = 0, int32_t offset = 0) {
  return CacheKey{0, group, Hash(i), offset};
}

// Every entry is reachable from its own key and location, and is in the eviction order once,
// under its own epoch and location; the pin bookkeeping agrees with the pages.
void ExpectConsistent(const Entries& entries) {
  const auto order = entries.EvictionOrderSnapshot();
  // Equal sizes, together with each entry being found once below, rule out stray or duplicated
  // items in the order.
  EXPECT_EQ(order.size(), entries.entries.size());
  for (auto it = entries.entries.begin(); it != entries.entries.end(); ++it) {
    const Loc location = it->block->location();
    // Both maps must return this very entry's address, not an equal copy.
    EXPECT_EQ(entries.Find(it->key), &*it);
    EXPECT_EQ(entries.FindAt(location), &*it);
    // The order item is keyed by the entry's current epoch and location, so an epoch refreshed
    // without re-keying its order item fails here.
    const PrefixCacheIndex::EvictionOrder own{it->access_epoch, location};
    const auto at = std::find_if(order.begin(), order.end(),
                                 [&](const auto& item) { return item.first == own; });
    // ASSERT returns from this helper only. That keeps the next line from dereferencing end(); the
    // caller's test goes on.
    ASSERT_NE(at, order.end());
    EXPECT_EQ(at->second, &*it);
  }
  EXPECT_TRUE(testing::PinOrderConsistent(entries));
}

class PrefixIndexTest : public ::testing::Test {
 public:
  PrefixIndexTest() {
    // Both pools register groups 0 and 1 with the same arguments. A group-1 page or a host page
    // therefore differs from a valid one only in group or pool, which lets the rejection cases
    // single out one check each.
    pool_.RegisterGroup(0, 2, 1);
    pool_.RegisterGroup(1, 2, 1);
    host_.RegisterGroup(0, 2, 1);
    host_.RegisterGroup(1, 2, 1);
  }

  // Pages fill LCM blocks in order: the i-th page of a fresh pool is at (i / 2 + 1, i % 2).
  CacheBlockRef Page(uint32_t group = 0) { return Take(pool_, group); }
  // Static so that parameterized cases can draw from host_ as well as pool_. EXPECT records a
  // wrong count; an empty result then throws from at(0).
  static CacheBlockRef Take(BlockPool& pool, uint32_t group) {
    auto refs = pool.AcquireBlocks(group, 1, {});
    EXPECT_EQ(refs.size(), 1u);
    return std::move(refs.at(0));
  }

  // Registers a page under Key(i) and returns the caller's handle.
  CacheBlockRef Cached(int i, uint64_t epoch = 1) {
    // The returned handle keeps the page pinned, and tests that want it evictable reset it. The
    // logical block is i, so Cached(1) yields an entry with logical_block 1.
    CacheBlockRef page = Page();
    index_.Register(pool_, page, Key(i), epoch, i, Kind::kInterior);
    return page;
  }

  std::vector<Loc> EvictionOrder() const {
    std::vector<Loc> out;
    // Entries stays null until something is registered in that pool, so an untouched pool yields
    // an empty list rather than a failure.
    if (const Entries* entries = index_.Entries(pool_)) {
      for (const auto& [order, entry] : entries->EvictionOrderSnapshot()) {
        out.push_back(order.location);
      }
    }
    return out;
  }

  bool Occupied(Loc location) const {
    const BlockPool::LcmBlock& block = pool_.lcmBlock(location.lcm_block_id);
    // A block without an occupancy vector counts as free; otherwise the bit of the location's slot
    // decides.
    return !block.occupied.empty() && block.occupied[static_cast<std::size_t>(location.slot)];
  }

  // Locations of the unpinned entries, in the order eviction walks them.
  std::vector<Loc> UnpinnedOrder() const {
    std::vector<Loc> out;
    if (const Entries* entries = index_.Entries(pool_)) {
      // The walk visits only entries whose page is held by the index alone, oldest epoch first, as
      // PinOrderFollowsEveryHandle shows.
      for (PrefixCacheIndex::UnpinnedWalk walk = entries->Unpinned(); !walk.done(); walk.next()) {
        out.push_back(walk.order().location);
      }
    }
    return out;
  }

  // The pools outlive the index, whose handles hold their pages.
  BlockPool pool_{8, {2, 2}};
  BlockPool host_{4, {2, 2}};
  // Built for group 0: keys or pages of group 1 are rejected.
  PrefixCacheIndex index_{0};
};

TEST_F(PrefixIndexTest, RegisterIndexesPageAndReportsIt) {
  CacheBlockRef page = Page();
  const Loc location = page->location();
  PrefixCacheIndex::NewlyIndexed reported;
  // Offset 3, epoch 4 and logical block 7 are each read back unchanged below, and reported
  // receives the one new entry.
  index_.Register(pool_, page, Key(1, 0, 3), 4, 7, Kind::kPrefillEnd, &reported);

  const PrefixCacheIndex::CacheEntry* entry = index_.Find(pool_, Key(1, 0, 3));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->key, Key(1, 0, 3));
  EXPECT_EQ(entry->block->location(), location);
  EXPECT_EQ(entry->access_epoch, 4u);
  EXPECT_EQ(entry->logical_block, 7);
  EXPECT_EQ(entry->boundary_kind, Kind::kPrefillEnd);
  EXPECT_FALSE(entry->reused);
  EXPECT_EQ(index_.FindAt(pool_, location), entry);
  // The same content at offset 4 is a different key and finds nothing.
  EXPECT_EQ(index_.Find(pool_, Key(1, 0, 4)), nullptr);

  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].first, Key(1, 0, 3));
  EXPECT_EQ(reported[0].second->location(), location);
  EXPECT_EQ(page.use_count(), 3u);  // caller, index, report

  // Entries are per pool: the host pool has none.
  EXPECT_EQ(index_.Entries(host_), nullptr);
  EXPECT_EQ(index_.Find(host_, Key(1, 0, 3)), nullptr);
  EXPECT_EQ(index_.FindAt(host_, location), nullptr);
  ExpectConsistent(*index_.Entries(pool_));
}

// Registering the same page under the same key again keeps one entry and reports nothing new. The
// epoch takes the second call's value (6), and the boundary kinds merge as the cases show:
// kPromotion wins over either other kind in both orders, and a repeated kPrefillEnd stays.
TEST_F(PrefixIndexTest, RepeatRegistrationOfSamePageRefreshesWithoutReporting) {
  struct Case {
    Kind first;
    Kind second;
    Kind expected;
  };
  const std::vector<Case> cases{
      {Kind::kInterior, Kind::kPromotion, Kind::kPromotion},
      {Kind::kPromotion, Kind::kInterior, Kind::kPromotion},
      {Kind::kPrefillEnd, Kind::kPrefillEnd, Kind::kPrefillEnd},
      {Kind::kPrefillEnd, Kind::kPromotion, Kind::kPromotion},
  };
  // Each case uses a fresh page and Key(i), so the four cases leave four separate entries.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    CacheBlockRef page = Page();
    PrefixCacheIndex::NewlyIndexed reported;
    index_.Register(pool_, page, Key(i), 2, 5, c.first, &reported);
    index_.Register(pool_, page, Key(i), 6, 9, c.second, &reported);
    // Only the first of the two calls reports.
    EXPECT_EQ(reported.size(), 1u);
    const PrefixCacheIndex::CacheEntry* entry = index_.Find(pool_, Key(i));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->boundary_kind, c.expected);
    EXPECT_EQ(entry->access_epoch, 6u);
    EXPECT_EQ(entry->logical_block, 5);  // the first publisher's position stays
    EXPECT_EQ(page.use_count(), 3u);     // caller, index, report: no extra copies
    ++i;
  }
  EXPECT_EQ(index_.Entries(pool_)->entries.size(), cases.size());
  ExpectConsistent(*index_.Entries(pool_));
}

TEST_F(PrefixIndexTest, DuplicateContentHandsCallerTheIndexedPage) {
  CacheBlockRef cached = Cached(1, 1);
  CacheBlockRef duplicate = Page();
  const Loc duplicate_location = duplicate->location();
  PrefixCacheIndex::NewlyIndexed reported;
  // Key(1) is already indexed at Cached's page, so the caller's handle is switched to that page.
  // Epoch 3 and kPromotion refresh the entry, while logical block 8 is dropped in favour of the
  // existing 1.
  index_.Register(pool_, duplicate, Key(1), 3, 8, Kind::kPromotion, &reported);

  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(index_.Entries(pool_)->entries.size(), 1u);
  EXPECT_EQ(duplicate->location(), cached->location());
  // cached, the index, and the caller's switched handle.
  EXPECT_EQ(cached.use_count(), 3u);
  // The caller's own page held nothing else, so it went back to the pool.
  EXPECT_FALSE(Occupied(duplicate_location));
  const PrefixCacheIndex::CacheEntry* entry = index_.Find(pool_, Key(1));
  EXPECT_EQ(entry->boundary_kind, Kind::kPromotion);
  EXPECT_EQ(entry->access_epoch, 3u);
  EXPECT_EQ(entry->logical_block, 1);
  EXPECT_EQ(index_.FindAt(pool_, duplicate_location), nullptr);
  ExpectConsistent(*index_.Entries(pool_));
}

TEST_F(PrefixIndexTest, DuplicateContentHeldElsewhereStaysOccupied) {
  CacheBlockRef cached = Cached(1);
  CacheBlockRef duplicate = Page();
  // A second holder keeps the caller's original page alive, so after the swap that page stays
  // occupied and other_holder is its only handle.
  const CacheBlockRef other_holder = duplicate;
  index_.Register(pool_, duplicate, Key(1), 1, 0, Kind::kInterior);
  EXPECT_EQ(duplicate->location(), cached->location());
  EXPECT_TRUE(Occupied(other_holder->location()));
  EXPECT_EQ(other_holder.use_count(), 1u);
}

TEST_F(PrefixIndexTest, LocationCannotChangeKey) {
  CacheBlockRef page = Cached(1, 2);
  // A location indexed under Key(1) cannot be re-registered under Key(2). The throw leaves the
  // entry as it was: epoch 2 and kInterior survive the attempted 9 and kPromotion.
  EXPECT_EQ(ErrorText([&] { index_.Register(pool_, page, Key(2), 9, 0, Kind::kPromotion); }),
            "one cache block location cannot change cache key");
  EXPECT_EQ(index_.Find(pool_, Key(2)), nullptr);
  const PrefixCacheIndex::CacheEntry* entry = index_.Find(pool_, Key(1));
  EXPECT_EQ(entry->access_epoch, 2u);
  EXPECT_EQ(entry->boundary_kind, Kind::kInterior);
  // A different page offset is a different key too.
  EXPECT_EQ(ErrorText([&] { index_.Register(pool_, page, Key(1, 0, 1), 2, 0, Kind::kInterior); }),
            "one cache block location cannot change cache key");
  ExpectConsistent(*index_.Entries(pool_));
}

TEST_F(PrefixIndexTest, RegisterRejectsBadInputBeforeChangingAnything) {
  struct Case {
    const char* name;
    // Takes the fixture so each case draws its page from pool_, host_ or group 1 when it runs, not
    // when the list is built.
    std::function<CacheBlockRef(PrefixIndexTest&)> page;
    CacheKey key;
    const char* message;
  };
  const std::vector<Case> cases{
      {"empty_handle", [](PrefixIndexTest&) { return CacheBlockRef(); }, Key(1),
       "cache block must belong to the target pool"},
      {"other_pool", [](PrefixIndexTest& t) { return Take(t.host_, 0); }, Key(1),
       "cache block must belong to the target pool"},
      {"other_group_page", [](PrefixIndexTest& t) { return t.Page(1); }, Key(1),
       "cache block must belong to the prefix index group"},
      {"other_group_key", [](PrefixIndexTest& t) { return t.Page(); }, Key(1, 1),
       "cache key group does not match index"},
      {"empty_hash", [](PrefixIndexTest& t) { return t.Page(); }, CacheKey{0, 0, "", 0},
       "cache key content hash must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CacheBlockRef page = c.page(*this);
    PrefixCacheIndex::NewlyIndexed reported;
    EXPECT_EQ(
        ErrorText([&] { index_.Register(pool_, page, c.key, 1, 0, Kind::kInterior, &reported); }),
        c.message);
    // No case creates the pool's entry table as a side effect: Entries stays null after every
    // rejection.
    EXPECT_EQ(index_.Entries(pool_), nullptr);
    EXPECT_TRUE(reported.empty());
  }
}

TEST_F(PrefixIndexTest, FindValidatesKey) {
  // Find runs the same key checks as Register; a default-constructed key fails the hash check.
  EXPECT_EQ(ErrorText([&] { index_.Find(pool_, Key(1, 1)); }),
            "cache key group does not match index");
  EXPECT_EQ(ErrorText([&] { index_.Find(pool_, CacheKey{}); }),
            "cache key content hash must not be empty");
}

TEST_F(PrefixIndexTest, RegisterFullBlocksSkipsNullPagesAndNumbersLogicalBlocks) {
  std::vector<CacheBlockRef> table{Page(), CacheBlockRef(), Page()};
  const std::vector<CacheKey> keys{Key(0), Key(1), Key(2)};
  PrefixCacheIndex::NewlyIndexed reported;
  // Epoch 5, first logical block 3, so table slot k becomes logical block 3 + k: slot 0 gets 3 and
  // slot 2 gets 5. The null slot 1 is skipped, so Key(1) stays unindexed and only two pages are
  // reported.
  index_.RegisterFullBlocks(pool_, table, keys, 5, 3, Kind::kPrefillEnd, &reported);

  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].first, Key(0));
  EXPECT_EQ(reported[1].first, Key(2));
  EXPECT_EQ(index_.Find(pool_, Key(0))->logical_block, 3);
  EXPECT_EQ(index_.Find(pool_, Key(1)), nullptr);
  EXPECT_EQ(index_.Find(pool_, Key(2))->logical_block, 5);
  EXPECT_EQ(index_.Find(pool_, Key(2))->boundary_kind, Kind::kPrefillEnd);
  // The null slot is left null, not filled.
  EXPECT_FALSE(table[1]);

  // A duplicate in a later table is switched to the cached page.
  std::vector<CacheBlockRef> later{Page()};
  const std::vector<CacheKey> later_keys{Key(2)};
  // Epoch 6, first logical block 0; Key(2) is already indexed, so this is a duplicate.
  index_.RegisterFullBlocks(pool_, later, later_keys, 6, 0, Kind::kInterior, &reported);
  EXPECT_EQ(later[0]->location(), table[2]->location());
  // The duplicate adds no report, so the count stays at two.
  EXPECT_EQ(reported.size(), 2u);
}

TEST_F(PrefixIndexTest, RegisterFullBlocksChecks) {
  std::vector<CacheBlockRef> table{Page(), Page()};
  const std::vector<CacheKey> keys{Key(0), Key(1)};
  const std::vector<CacheKey> one_key{Key(0)};
  // A negative first logical block, and a key count that differs from the table size, both throw
  // before any entry exists.
  EXPECT_EQ(
      ErrorText([&] { index_.RegisterFullBlocks(pool_, table, keys, 1, -1, Kind::kInterior); }),
      "first_logical_block must be >= 0");
  EXPECT_EQ(
      ErrorText([&] { index_.RegisterFullBlocks(pool_, table, one_key, 1, 0, Kind::kInterior); }),
      "one key per published block");
  EXPECT_EQ(index_.Entries(pool_), nullptr);

  // A failure on a later page keeps the earlier ones registered.
  const std::vector<CacheKey> bad_second{Key(0), Key(1, 1)};
  EXPECT_EQ(ErrorText([&] {
              index_.RegisterFullBlocks(pool_, table, bad_second, 1, 0, Kind::kInterior);
            }),
            "cache key group does not match index");
  // Key(0) registered from the first page; the second page's bad key threw before a second entry
  // existed.
  EXPECT_NE(index_.Find(pool_, Key(0)), nullptr);
  EXPECT_EQ(index_.Entries(pool_)->entries.size(), 1u);
}

struct OrderCase {
  const char* name;
  // (page number, epoch) registrations; a page registered again is a touch.
  std::vector<std::pair<int, uint64_t>> registrations;
  // A page registered again counts once here, at the position its last epoch gives it.
  std::vector<int> expected;  // page numbers, least recently used first
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class EvictionOrderTest : public PrefixIndexTest,
                          public ::testing::WithParamInterface<OrderCase> {};

// Every page stays held in pages, so this compares the full eviction order, pinned entries
// included.
TEST_P(EvictionOrderTest, FollowsEpochThenLocation) {
  const OrderCase& c = GetParam();
  // 14 pages: page n sits at LCM block n / 2 + 1, slot n % 2.
  std::vector<CacheBlockRef> pages;
  for (int n = 0; n < 14; ++n) {
    pages.push_back(Page());
    // Guards the location formula that the expected lists below are built from.
    ASSERT_EQ(pages.back()->location(), (Loc{n / 2 + 1, n % 2}));
  }
  for (const auto& [n, epoch] : c.registrations) {
    // Registers under Key(n) with logical block n. A repeated n is a touch of the same page, not a
    // new entry.
    index_.Register(pool_, pages[static_cast<std::size_t>(n)], Key(n), epoch, n, Kind::kInterior);
  }
  std::vector<Loc> expected;
  for (const int n : c.expected) {
    expected.push_back(Loc{n / 2 + 1, n % 2});
  }
  EXPECT_EQ(EvictionOrder(), expected);
  ExpectConsistent(*index_.Entries(pool_));
}

// In epoch_beats_location, page 13 at (7,1) with epoch 1 comes first despite the highest LCM
// block, then page 6 at (4,0) with epoch 5, then page 0 at (1,0) with epoch 9. In
// touch_to_older_epoch, re-registering page 0 with epoch 3 puts it before page 1's epoch 4, so a
// touch sets the epoch rather than only raising it.
INSTANTIATE_TEST_SUITE_P(
    Touches, EvictionOrderTest,
    ::testing::Values(OrderCase{"older_epoch_first", {{0, 5}, {2, 3}}, {2, 0}},
                      OrderCase{"tie_lower_lcm_block_first", {{13, 4}, {2, 4}}, {2, 13}},
                      OrderCase{"tie_lower_slot_first", {{1, 4}, {0, 4}}, {0, 1}},
                      OrderCase{"touch_moves_to_back", {{0, 1}, {1, 2}, {2, 3}, {0, 4}}, {1, 2, 0}},
                      OrderCase{"touch_to_older_epoch", {{0, 5}, {1, 4}, {0, 3}}, {0, 1}},
                      OrderCase{"touch_same_epoch", {{3, 2}, {1, 2}, {3, 2}}, {1, 3}},
                      OrderCase{"epoch_beats_location", {{0, 9}, {13, 1}, {6, 5}}, {13, 6, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrefixIndexTest, EvictRemovesOnlyUnpinnedEntries) {
  CacheBlockRef unpinned = Cached(0);
  const Loc unpinned_location = unpinned->location();
  // Dropping the caller's handle leaves the index as sole holder, which makes Key(0) evictable.
  unpinned.reset();
  const CacheBlockRef pinned = Cached(1);

  // A pinned page, a location with no entry at (5,0), and the right location asked of the host
  // pool all give nullopt and change nothing.
  EXPECT_EQ(index_.Evict(pool_, pinned->location()), std::nullopt);
  EXPECT_NE(index_.Find(pool_, Key(1)), nullptr);
  EXPECT_EQ(index_.Evict(pool_, Loc{5, 0}), std::nullopt);
  EXPECT_EQ(index_.Evict(host_, unpinned_location), std::nullopt);

  // A successful eviction returns the evicted key, removes both lookups and frees the slot in the
  // pool.
  EXPECT_EQ(index_.Evict(pool_, unpinned_location), Key(0));
  EXPECT_EQ(index_.Find(pool_, Key(0)), nullptr);
  EXPECT_EQ(index_.FindAt(pool_, unpinned_location), nullptr);
  EXPECT_FALSE(Occupied(unpinned_location));
  EXPECT_EQ(EvictionOrder(), (std::vector<Loc>{pinned->location()}));
  ExpectConsistent(*index_.Entries(pool_));
  // Evicting the same location again finds nothing.
  EXPECT_EQ(index_.Evict(pool_, unpinned_location), std::nullopt);
}

TEST_F(PrefixIndexTest, EvictableCandidatesListUnpinnedInRegistrationOrder) {
  EXPECT_TRUE(index_.EvictableCandidates(pool_).empty());
  std::vector<CacheBlockRef> pages{Page(), Page(), Page()};
  index_.Register(pool_, pages[2], Key(2), 1, 4, Kind::kPromotion);
  index_.Register(pool_, pages[1], Key(1), 2, 3, Kind::kInterior);
  // Pages land at (1,0), (1,1) and (2,0) for pages 0, 1 and 2. Registration order and epoch order
  // agree here (epochs 1, 2, 3).
  index_.Register(pool_, pages[0], Key(0), 3, -1, Kind::kPrefillEnd);
  std::vector<CacheKey> keys{Key(0)};
  // One flag set for the single key, so AcquireMatched marks Key(0) reused and keeps its epoch at
  // 3.
  GroupPrefixProbe probe{{1}};
  index_.AcquireMatched(pool_, keys, 0, probe, 3);  // marks Key(0) reused, pins nothing after
  pages[0].reset();
  pages[2].reset();  // pages[1] stays pinned

  // pages[1] is left out because the test still holds it; each candidate copies its entry's
  // location, epoch, logical block, kind and reused flag.
  const auto candidates = index_.EvictableCandidates(pool_);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].location, (Loc{2, 0}));
  EXPECT_EQ(candidates[0].access_epoch, 1u);
  EXPECT_EQ(candidates[0].logical_block, 4);
  EXPECT_EQ(candidates[0].boundary_kind, Kind::kPromotion);
  EXPECT_FALSE(candidates[0].reused);
  EXPECT_EQ(candidates[1].location, (Loc{1, 0}));
  EXPECT_EQ(candidates[1].access_epoch, 3u);
  EXPECT_EQ(candidates[1].logical_block, -1);
  EXPECT_EQ(candidates[1].boundary_kind, Kind::kPrefillEnd);
  EXPECT_TRUE(candidates[1].reused);
}

// How each slot of LCM block 1 is left: kFree returns the page, kCached indexes it and drops the
// caller's handle, kPinned indexes it and keeps the handle, and kHeld keeps the handle without
// indexing it.
enum class Slot { kFree, kCached, kPinned, kHeld };

struct ParentCase {
  const char* name;
  Slot slot0;
  Slot slot1;
  int32_t slot_count;
  bool other_entry;  // an unrelated cached page elsewhere, so the pool has entries
  bool expected;
};

void PrintTo(const ParentCase& c, std::ostream* os) { *os << c.name; }

class ParentEvictableTest : public PrefixIndexTest,
                            public ::testing::WithParamInterface<ParentCase> {};

TEST_P(ParentEvictableTest, AnswersForLcmBlockOne) {
  const ParentCase& c = GetParam();
  std::vector<CacheBlockRef> held;
  CacheBlockRef slots[2] = {Page(), Page()};
  // LCM block 2 holds this page. When registered it gives the pool entries without touching block
  // 1; it stays held throughout.
  CacheBlockRef other = Page();  // LCM block 2
  if (c.other_entry) {
    index_.Register(pool_, other, Key(99), 1, 0, Kind::kInterior);
  }
  const Slot states[2] = {c.slot0, c.slot1};
  for (int s = 0; s < 2; ++s) {
    switch (states[s]) {
      case Slot::kFree:
        slots[s].reset();
        break;
      case Slot::kCached:
        index_.Register(pool_, slots[s], Key(s), 1, s, Kind::kInterior);
        slots[s].reset();
        break;
      case Slot::kPinned:
        index_.Register(pool_, slots[s], Key(s), 1, s, Kind::kInterior);
        break;
      case Slot::kHeld:
        break;
    }
  }
  // Only slots below slot_count of LCM block 1 are examined.
  EXPECT_EQ(index_.ParentIsFullyEvictable(pool_, 1, c.slot_count), c.expected);
}

// A block is reported evictable only when every examined slot is free or indexed and unpinned, and
// at least one is indexed. empty_lcm_block is false, and slots_past_count_ignored is true because
// the pinned slot 1 lies past a count of 1.
INSTANTIATE_TEST_SUITE_P(
    Slots, ParentEvictableTest,
    ::testing::Values(
        ParentCase{"all_cached", Slot::kCached, Slot::kCached, 2, true, true},
        ParentCase{"one_cached_one_free", Slot::kCached, Slot::kFree, 2, true, true},
        ParentCase{"free_then_cached", Slot::kFree, Slot::kCached, 2, true, true},
        ParentCase{"one_pinned", Slot::kCached, Slot::kPinned, 2, true, false},
        ParentCase{"one_held_uncached", Slot::kCached, Slot::kHeld, 2, true, false},
        ParentCase{"only_pinned", Slot::kFree, Slot::kPinned, 2, true, false},
        ParentCase{"slots_past_count_ignored", Slot::kCached, Slot::kPinned, 1, true, true},
        ParentCase{"empty_lcm_block", Slot::kFree, Slot::kFree, 2, true, false},
        ParentCase{"pool_without_entries", Slot::kHeld, Slot::kHeld, 2, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrefixIndexTest, ParentIsFullyEvictableChecksLcmBlockId) {
  // Id 0 is rejected as well as 9; the first page of a pool sits in LCM block 1.
  EXPECT_EQ(ErrorText([&] { index_.ParentIsFullyEvictable(pool_, 9, 2); }),
            "LCM block id out of range");
  EXPECT_EQ(ErrorText([&] { index_.ParentIsFullyEvictable(pool_, 0, 2); }),
            "LCM block id out of range");
}

TEST_F(PrefixIndexTest, AcquireMatchedPinsFlaggedPagesAndRefreshesEpochs) {
  std::vector<CacheBlockRef> pages;
  for (int i = 0; i < 4; ++i) {
    pages.push_back(Cached(i, 1));
    pages.back().reset();
  }
  const std::vector<CacheKey> keys{Key(0), Key(1), Key(2), Key(3), Key(4)};
  // Matching starts at key 1 with one flag per key, so Key(1) and Key(3) are acquired and Key(2)'s
  // slot stays null. The result has three slots, and Key(4), past the flags, is never looked up.
  const GroupPrefixProbe probe{{1, 0, 1}};
  PrefixMatch match = index_.AcquireMatched(pool_, keys, 1, probe, 9);

  ASSERT_EQ(match.blocks.size(), 3u);
  EXPECT_EQ(match.blocks[0]->location(), index_.Find(pool_, Key(1))->block->location());
  EXPECT_FALSE(match.blocks[1]);
  EXPECT_EQ(match.blocks[2]->location(), index_.Find(pool_, Key(3))->block->location());
  // The match's handle and the index's: acquired pages are pinned.
  EXPECT_EQ(match.blocks[0].use_count(), 2u);
  for (const int i : {1, 3}) {
    EXPECT_TRUE(index_.Find(pool_, Key(i))->reused);
    EXPECT_EQ(index_.Find(pool_, Key(i))->access_epoch, 9u);
  }
  for (const int i : {0, 2}) {
    EXPECT_FALSE(index_.Find(pool_, Key(i))->reused);
    EXPECT_EQ(index_.Find(pool_, Key(i))->access_epoch, 1u);
  }
  // Keys 0..3 sit at (1,0), (1,1), (2,0), (2,1); the acquired ones move behind the others.
  EXPECT_EQ(EvictionOrder(), (std::vector<Loc>{{1, 0}, {2, 0}, {1, 1}, {2, 1}}));
  ExpectConsistent(*index_.Entries(pool_));
  // Pinned by the match: not evictable while it lives.
  EXPECT_EQ(index_.Evict(pool_, Loc{1, 1}), std::nullopt);
  // Dropping the match releases its handles, which unpins Key(1)'s page.
  match = PrefixMatch{};
  EXPECT_EQ(index_.Evict(pool_, Loc{1, 1}), Key(1));
}

TEST_F(PrefixIndexTest, AcquireMatchedWithoutFlagsTouchesNothing) {
  const std::vector<CacheKey> keys{Key(0), Key(1)};
  // With no flags set, nothing is looked up: one empty slot comes back per flag, nothing is
  // refreshed or marked, and no entries are needed. A flagged probe on the host pool throws
  // instead (see pool_without_entries).
  const GroupPrefixProbe zeros{{0, 0}};
  // Not even a pool with entries is needed.
  const PrefixMatch match = index_.AcquireMatched(host_, keys, 0, zeros, 3);
  ASSERT_EQ(match.blocks.size(), 2u);
  EXPECT_FALSE(match.blocks[0]);
  EXPECT_FALSE(match.blocks[1]);
  EXPECT_EQ(index_.Entries(host_), nullptr);

  const CacheBlockRef page = Cached(0, 1);
  index_.AcquireMatched(pool_, keys, 0, zeros, 3);
  EXPECT_EQ(index_.Find(pool_, Key(0))->access_epoch, 1u);
  EXPECT_FALSE(index_.Find(pool_, Key(0))->reused);
  // MatchedLocations with no flags lists nothing, on the host pool too.
  EXPECT_TRUE(index_.MatchedLocations(host_, keys, 0, zeros).empty());
}

struct MatchErrorCase {
  const char* name;
  std::vector<CacheKey> keys;
  int32_t first;
  std::vector<uint8_t> hits;
  bool use_host;
  const char* acquire_message;
  // The two messages differ only where a pool or entry is missing, which the two lookups word
  // differently.
  const char* locations_message;
};

void PrintTo(const MatchErrorCase& c, std::ostream* os) { *os << c.name; }

class MatchErrorTest : public PrefixIndexTest,
                       public ::testing::WithParamInterface<MatchErrorCase> {};

// Each bad request throws from both lookups and leaves Key(0)'s epoch, reused flag and holders as
// they were.
TEST_P(MatchErrorTest, BothLookupsFailAlike) {
  const MatchErrorCase& c = GetParam();
  const CacheBlockRef page = Cached(0, 1);  // Key(0) is indexed on the device pool
  const BlockPool& pool = c.use_host ? host_ : pool_;
  const GroupPrefixProbe probe{c.hits};
  EXPECT_EQ(ErrorText([&] { index_.MatchedLocations(pool, c.keys, c.first, probe); }),
            c.locations_message);
  EXPECT_EQ(ErrorText([&] { index_.AcquireMatched(pool, c.keys, c.first, probe, 5); }),
            c.acquire_message);
  EXPECT_EQ(index_.Find(pool_, Key(0))->access_epoch, 1u);
  EXPECT_FALSE(index_.Find(pool_, Key(0))->reused);
  // page and the index: no handle from the failed acquire survives.
  EXPECT_EQ(page.use_count(), 2u);
}

// past_the_keys asks for keys 1 and 2 of a two-key list and is rejected even though no flag is
// set, so the range is checked before any flag. missing_entry flags Key(7), which was never
// registered.
INSTANTIATE_TEST_SUITE_P(
    Checks, MatchErrorTest,
    ::testing::Values(MatchErrorCase{"negative_first",
                                     {Key(0)},
                                     -1,
                                     {1},
                                     false,
                                     "matched block range is out of bounds",
                                     "matched block range is out of bounds"},
                      MatchErrorCase{"past_the_keys",
                                     {Key(1), Key(0)},
                                     1,
                                     {0, 0},
                                     false,
                                     "matched block range is out of bounds",
                                     "matched block range is out of bounds"},
                      MatchErrorCase{"pool_without_entries",
                                     {Key(0)},
                                     0,
                                     {1},
                                     true,
                                     "cached pool disappeared between match probe and acquisition",
                                     "cached pool disappeared between match probes"},
                      MatchErrorCase{"other_group_key",
                                     {Key(0, 1)},
                                     0,
                                     {1},
                                     false,
                                     "cache key group does not match index",
                                     "cache key group does not match index"},
                      MatchErrorCase{"empty_hash",
                                     {CacheKey{}},
                                     0,
                                     {1},
                                     false,
                                     "cache key content hash must not be empty",
                                     "cache key content hash must not be empty"},
                      MatchErrorCase{"missing_entry",
                                     {Key(0), Key(7)},
                                     0,
                                     {0, 1},
                                     false,
                                     "cached block disappeared between match probe and acquisition",
                                     "cached block disappeared between match probes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrefixIndexTest, AcquireMatchedKeepsEarlierRefreshesOnFailure) {
  const CacheBlockRef page = Cached(0, 1);
  const std::vector<CacheKey> keys{Key(0), Key(1)};
  const GroupPrefixProbe probe{{1, 1}};
  // Key(0) is acquired and refreshed before Key(1) is found missing. The throw keeps that refresh
  // (epoch 4, reused) but not the handle.
  EXPECT_EQ(ErrorText([&] { index_.AcquireMatched(pool_, keys, 0, probe, 4); }),
            "cached block disappeared between match probe and acquisition");
  EXPECT_EQ(index_.Find(pool_, Key(0))->access_epoch, 4u);
  EXPECT_TRUE(index_.Find(pool_, Key(0))->reused);
  EXPECT_EQ(page.use_count(), 2u);  // the discarded result released its handle
  ExpectConsistent(*index_.Entries(pool_));
}

TEST_F(PrefixIndexTest, MatchedLocationsChangesNothing) {
  const CacheBlockRef a = Cached(0, 1);
  const CacheBlockRef b = Cached(1, 2);
  const std::vector<CacheKey> keys{Key(0), Key(1)};
  const GroupPrefixProbe probe{{1, 1}};
  // Lists flagged pages' locations from first onward, without pinning, refreshing or marking them.
  EXPECT_EQ(index_.MatchedLocations(pool_, keys, 0, probe),
            (std::vector<Loc>{a->location(), b->location()}));
  const GroupPrefixProbe tail{{1}};
  // With first 1 and one flag, only Key(1)'s location is listed.
  EXPECT_EQ(index_.MatchedLocations(pool_, keys, 1, tail), (std::vector<Loc>{b->location()}));
  EXPECT_EQ(index_.Find(pool_, Key(0))->access_epoch, 1u);
  EXPECT_FALSE(index_.Find(pool_, Key(0))->reused);
  EXPECT_EQ(a.use_count(), 2u);
}

TEST_F(PrefixIndexTest, PoolsAreIndependent) {
  CacheBlockRef device = Page();
  CacheBlockRef host = Take(host_, 0);
  index_.Register(pool_, device, Key(1), 1, 0, Kind::kInterior);
  // The same key on the host tier is a separate entry, not a duplicate.
  PrefixCacheIndex::NewlyIndexed reported;
  index_.Register(host_, host, Key(1), 2, -1, Kind::kInterior, &reported);
  EXPECT_EQ(reported.size(), 1u);
  // There is no duplicate swap across pools: the host handle still points into host_.
  EXPECT_TRUE(host.IsOwnedBy(host_));
  EXPECT_EQ(index_.Find(host_, Key(1))->access_epoch, 2u);
  EXPECT_EQ(index_.Find(pool_, Key(1))->access_epoch, 1u);
  const Entries* device_entries = index_.Entries(pool_);
  EXPECT_NE(device_entries, index_.Entries(host_));
  EXPECT_EQ(index_.Entries(pool_), device_entries);  // adding a pool keeps the first in place
}

// The index keeps its unpinned entries apart as handles to their pages come and go: a page
// counts as unpinned exactly while only the index holds it, whoever took or dropped the others.
TEST_F(PrefixIndexTest, PinOrderFollowsEveryHandle) {
  CacheBlockRef a = Cached(0, 3);
  CacheBlockRef b = Cached(1, 1);
  CacheBlockRef c = Cached(2, 2);
  // The callers still hold their pages: nothing is unpinned yet.
  EXPECT_TRUE(UnpinnedOrder().empty());
  ExpectConsistent(*index_.Entries(pool_));

  const Loc la = a->location();
  const Loc lb = b->location();
  const Loc lc = c->location();
  a.reset();
  b.reset();
  c.reset();
  EXPECT_EQ(UnpinnedOrder(), (std::vector<Loc>{lb, lc, la}));  // by epoch 1, 2, 3

  // Copies, moves, swaps and assignments of handles: only the first extra holder pins, only
  // the last one to go unpins.
  const PrefixCacheIndex::CacheEntry* entry_b = index_.FindAt(pool_, lb);
  // A copy of the entry's own handle is an extra holder and pins b.
  CacheBlockRef first = entry_b->block;
  EXPECT_EQ(UnpinnedOrder(), (std::vector<Loc>{lc, la}));
  CacheBlockRef second = first;
  CacheBlockRef moved = std::move(first);
  // After the move and swap, first holds the page and moved is empty; with second, b has two extra
  // holders.
  first.swap(moved);
  EXPECT_EQ(UnpinnedOrder(), (std::vector<Loc>{lc, la}));
  // first still holds b, so it stays pinned.
  second.reset();
  EXPECT_EQ(UnpinnedOrder(), (std::vector<Loc>{lc, la}));
  CacheBlockRef other = index_.FindAt(pool_, lc)->block;
  first = other;  // drops the last extra hold on b, takes one on c
  EXPECT_EQ(UnpinnedOrder(), (std::vector<Loc>{lb, la}));
  ExpectConsistent(*index_.Entries(pool_));
  first.reset();
  other.reset();
  EXPECT_EQ(UnpinnedOrder(), (std::vector<Loc>{lb, lc, la}));

  // A refresh moves a pinned entry within the pinned part and an unpinned one within its own.
  CacheBlockRef pin = index_.FindAt(pool_, la)->block;
  CacheBlockRef page_a = pin;
  // a is refreshed to epoch 0 while pinned, so it stays out of the walk until its last extra
  // handle goes, then leads.
  index_.Register(pool_, page_a, Key(0), 0, 0, Kind::kInterior);
  page_a.reset();
  EXPECT_EQ(UnpinnedOrder(), (std::vector<Loc>{lb, lc}));
  pin.reset();
  EXPECT_EQ(UnpinnedOrder(), (std::vector<Loc>{la, lb, lc}));  // epoch 0 now
  CacheBlockRef page_c = index_.FindAt(pool_, lc)->block;
  // c also moves to epoch 0. The tie with a resolves by location: a at (1,0) before c at (2,0),
  // and b at epoch 1 comes last.
  index_.Register(pool_, page_c, Key(2), 0, 2, Kind::kInterior);
  page_c.reset();
  EXPECT_EQ(UnpinnedOrder(), (std::vector<Loc>{la, lc, lb}));
  ExpectConsistent(*index_.Entries(pool_));

  // A match pins what it acquires, with the new epoch.
  const std::vector<CacheKey> keys{Key(1)};
  // b is pinned by the match and refreshed to epoch 9, so once the match is cleared it ends the
  // walk.
  PrefixMatch match = index_.AcquireMatched(pool_, keys, 0, GroupPrefixProbe{{1}}, 9);
  EXPECT_EQ(UnpinnedOrder(), (std::vector<Loc>{la, lc}));
  match.blocks.clear();
  EXPECT_EQ(UnpinnedOrder(), (std::vector<Loc>{la, lc, lb}));

  // A duplicate registration hands the caller the indexed page, pinning it.
  CacheBlockRef duplicate = Page();
  // a's entry is refreshed to epoch 4, between c at 0 and b at 9, which is where it reappears once
  // duplicate is reset.
  index_.Register(pool_, duplicate, Key(0), 4, 0, Kind::kInterior);
  EXPECT_EQ(duplicate->location(), la);
  EXPECT_EQ(UnpinnedOrder(), (std::vector<Loc>{lc, lb}));
  duplicate.reset();
  EXPECT_EQ(UnpinnedOrder(), (std::vector<Loc>{lc, la, lb}));

  // Evicted entries leave the pin order; a page held elsewhere stays pinned and indexed.
  CacheBlockRef held = index_.FindAt(pool_, lb)->block;
  // b is held, so its eviction fails; c is unpinned and goes.
  EXPECT_FALSE(index_.Evict(pool_, lb).has_value());
  EXPECT_TRUE(index_.Evict(pool_, lc).has_value());
  EXPECT_EQ(UnpinnedOrder(), (std::vector<Loc>{la}));
  ExpectConsistent(*index_.Entries(pool_));
  held.reset();
  EXPECT_EQ(UnpinnedOrder(), (std::vector<Loc>{la, lb}));
  ExpectConsistent(*index_.Entries(pool_));
}

// Host allocation takes whole LCM blocks in the index's order of them, which must follow every
// pin and unpin of a page in them: a block with a pinned page is never taken whole.
TEST_F(PrefixIndexTest, WholeBlockOrderFollowsThePinsOfItsPages) {
  // Whole-block tracking is turned on for the device pool before any page is cached.
  index_.TrackWholeBlocks(pool_);
  const auto whole_blocks = [&] {
    std::vector<int32_t> ids;
    for (const PrefixCacheIndex::WholeBlock& block : index_.Entries(pool_)->WholeBlocks()) {
      ids.push_back(block.lcm_block_id);
    }
    EXPECT_TRUE(testing::WholeBlocksConsistent(*index_.Entries(pool_)));
    return ids;
  };
  CacheBlockRef a = Cached(0, 3);  // block 1, slot 0
  CacheBlockRef b = Cached(1, 1);  // block 1, slot 1
  CacheBlockRef c = Cached(2, 2);  // block 2, slot 0
  // Callers still hold all three pages, so no block qualifies.
  EXPECT_EQ(whole_blocks(), std::vector<int32_t>{});
  // Block 1's newest epoch is 3 (a) and block 2's is 2 (c).
  a.reset();
  b.reset();
  c.reset();
  // Block 2's newest page is older than block 1's.
  EXPECT_EQ(whole_blocks(), (std::vector<int32_t>{2, 1}));

  // Pinning b removes block 1 even though a, also in it, is still unpinned.
  CacheBlockRef pin = index_.FindAt(pool_, Loc{1, 1})->block;
  EXPECT_EQ(whole_blocks(), std::vector<int32_t>{2});
  pin.reset();
  EXPECT_EQ(whole_blocks(), (std::vector<int32_t>{2, 1}));
  // Reassigning pin releases b and pins c, so block 1 returns and block 2 leaves.
  pin = index_.FindAt(pool_, Loc{2, 0})->block;
  EXPECT_EQ(whole_blocks(), std::vector<int32_t>{1});
}

// A page that outlives the index that held it tells nobody when its holders go (the sanitizer
// build would catch a report to the destroyed entries).
TEST_F(PrefixIndexTest, PagesOutlivingTheirIndexReportToNoOne) {
  CacheBlockRef kept;
  {
    // A local index, destroyed at the end of this scope while kept still holds the page.
    PrefixCacheIndex index(0);
    CacheBlockRef page = Page();
    index.Register(pool_, page, Key(1), 1, 0, Kind::kInterior);
    kept = page;
    page.reset();
  }
  // Only kept remains: the index dropped its handle when destroyed.
  EXPECT_EQ(kept.use_count(), 1u);
  CacheBlockRef copy = kept;  // count 2 again, then back to 1: no index to tell
  copy.reset();
  kept.reset();
  // Releasing the last handle frees the page, so every LCM block is empty again.
  EXPECT_EQ(pool_.NumEmptyLcmBlocks(), pool_.NumLcmBlocks());
}

// A page is indexed once: a second index could never be told when the first lets it go.
using PrefixIndexDeathTest = PrefixIndexTest;
TEST_F(PrefixIndexDeathTest, PageIndexedTwiceIsFatal) {
  // The page is registered in index_ here, then in a second index inside the death-test block,
  // which must abort with this message.
  CacheBlockRef page = Page();
  index_.Register(pool_, page, Key(1), 1, 0, Kind::kInterior);
  EXPECT_DEATH(
      {
        PrefixCacheIndex other(0);
        other.Register(pool_, page, Key(2), 1, 0, Kind::kInterior);
      },
      "cache block is already indexed elsewhere");
}

}  // namespace
}  // namespace vantrel
