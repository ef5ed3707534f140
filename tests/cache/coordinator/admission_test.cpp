/*
 * Exercises CacheCoordinator admission through AdmissionFixture: each test builds a fresh
 * coordinator over the given group specs and often plants cached pages on the device or host tier.
 * It then admits with Admit and a prefix probe, with AdmitUnprobed or with AdmitWithinReserve, and
 * checks block tables, fresh page ids, transfers, access epochs and the mutation log. Several
 * tests pin down when a failure happens relative to epoch issuance: argument checks leave
 * accessEpoch unchanged, while negative demands and a non-empty table for a hit fail only after
 * planning has issued an epoch. Refused admissions return nullopt and leave tables, cache entries,
 * the pool and the caller's probe as they were. Names and Observable flatten the log and
 * coordinator state into strings, so separate runs can be compared exactly.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "admission_test_support.h"
#include "cache/coordinator/cache_coordinator.h"

namespace vantrel {
namespace {

using testing::AdmissionFixture;
using testing::ErrorText;
using testing::Mutation;
using Kind = CacheBoundaryKind;
using Result = CacheCoordinator::AdmissionResult;

// Renders the fixture's mutation log in order as "stored <hash>" or "evicted <hash>", dropping
// page offsets, so expected sequences can be written as plain strings; an empty log gives an empty
// vector.
std::vector<std::string> Names(const std::vector<std::pair<CacheKey, Mutation>>& log) {
  std::vector<std::string> out;
  for (const auto& [key, what] : log) {
    out.push_back((what == Mutation::kStored ? "stored " : "evicted ") + key.content_hash);
  }
  return out;
}

// Fresh page ids run across groups in demand order: group 0's two pages get 1 and 2, and group 1's
// three pages continue at 3, 4 and 5.
TEST(Admission, FreshPagesAndTheirKernelIds) {
  // Group 0: packing 4; group 1: packing 2 with pages of 8 tokens.
  AdmissionFixture a({FullSpec(16, 4), SlidingSpec(8, 64, false, 2)}, 16, 4);
  std::vector<BlockTable> tables(2);
  // Worked numbers: 20 tokens at 16 per page need ceil(20/16)=2 pages, leaving 32-20=12 reserved
  // slots; at 8 per page they need 3 pages, leaving 24-20=4.
  const auto result = a.AdmitDense(tables, {20, 20});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->fresh_page_ids, (std::vector<std::vector<int32_t>>{{1, 2}, {3, 4, 5}}));
  EXPECT_EQ(tables[0].blocks.size(), 2u);
  EXPECT_EQ(tables[0].reserved_tokens, 12);
  EXPECT_EQ(tables[1].blocks.size(), 3u);
  EXPECT_EQ(tables[1].reserved_tokens, 4);
  // The first admission without a caller epoch is issued epoch 1; nothing was cached, so there are
  // no hits, no transfers and no stored or evicted entries.
  EXPECT_EQ(result->access_epoch, 1u);
  EXPECT_EQ(result->device_hit_tokens, 0);
  EXPECT_EQ(result->host_hit_tokens, 0);
  EXPECT_TRUE(result->transfers.empty());
  EXPECT_TRUE(a.log.empty());
}

// A demand that cannot fit is refused with nullopt before any side effect and before the supplied
// epoch is validated, so even the never-issued 99 gets a plain refusal and not the unknown-epoch
// error.
TEST(Admission, RefusedAdmissionChangesNothing) {
  struct Case {
    const char* name;
    int32_t tokens;
    std::optional<uint64_t> epoch;
  };
  const Case cases[] = {
      {"no epoch", 4 * 16, std::nullopt},
      {"an issued epoch", 4 * 16, 1},
      {"an epoch never issued is not looked at", 4 * 16, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three LCM blocks: the request's hit page, an unpinned cached page, a held page.
    AdmissionFixture a({FullSpec(16)}, 16, 3);
    const std::vector<std::string> prompt = Hashes(1, "prompt");
    a.CacheDevice(a.f.coordinator.keysForGroup(prompt, 0)[0], 1);
    a.CacheDevice(AdmissionFixture::Key(0, "other"), 2);
    // With the two cached entries and this held block, all three blocks are taken, which the zero
    // empty-block check below relies on.
    const std::vector<CacheBlockRef> held = a.f.device.AcquireBlocks(0, 1, {});
    std::vector<BlockTable> first(1);
    // A zero-token admission takes no page but issues epoch 1, giving the "an issued epoch" case a
    // valid epoch to pass.
    ASSERT_TRUE(a.AdmitDense(first, {0}).has_value());  // issues epoch 1
    const auto* hit_entry = a.DeviceEntry(a.f.coordinator.keysForGroup(prompt, 0)[0]);
    const uint64_t hit_epoch = hit_entry->access_epoch;

    CacheCoordinator::PrefixProbe probe = a.f.coordinator.ProbePrefix(prompt);
    std::vector<BlockTable> tables(1);
    const GroupDemand demands[] = {{&tables[0], c.tokens, std::nullopt, 0}};
    // 64 tokens need 4 pages of 16, more than the whole three-block pool, so planning fails; the
    // unpinned "other" entry must not have been evicted on the way (two device entries remain).
    EXPECT_FALSE(a.f.coordinator.Admit(std::move(probe), demands, {}, c.epoch).has_value());
    EXPECT_EQ(a.f.coordinator.accessEpoch(), 1u);
    EXPECT_TRUE(tables[0].blocks.empty());
    EXPECT_EQ(a.DeviceEntries(0), 2u);
    EXPECT_EQ(hit_entry->access_epoch, hit_epoch);
    EXPECT_FALSE(hit_entry->reused);
    // use_count 1 means only the index holds the hit block: the refused admission did not claim it
    // into the table, and reused and access_epoch are unchanged.
    EXPECT_EQ(hit_entry->block.use_count(), 1u);
    EXPECT_EQ(a.f.device.NumEmptyLcmBlocks(), 0);
    EXPECT_TRUE(a.log.empty());
    // The probe is still the caller's.
    ASSERT_EQ(probe.keys.size(), 1u);
    EXPECT_EQ(probe.keys[0].size(), 1u);
    EXPECT_EQ(probe.device.hit_tokens, 16);
    EXPECT_EQ(probe.device.groups[0].hits, std::vector<uint8_t>{1});
  }
}

// The counter advances only when the caller passes no epoch; a caller epoch of 1 is accepted,
// while 0 and one past the counter are rejected.
TEST(Admission, EpochsAreIssuedInTurnAndChecked) {
  AdmissionFixture a({FullSpec(16)}, 16, 8);
  std::vector<BlockTable> t1(1), t2(1), t3(1);
  EXPECT_EQ(a.AdmitDense(t1, {16})->access_epoch, 1u);
  EXPECT_EQ(a.AdmitDense(t2, {16})->access_epoch, 2u);
  // Passing the already issued epoch 1 reuses it, so the counter stays at 2.
  EXPECT_EQ(a.AdmitDense(t3, {16}, {}, 1)->access_epoch, 1u);
  EXPECT_EQ(a.f.coordinator.accessEpoch(), 2u);

  for (const uint64_t bad : {uint64_t{0}, uint64_t{3}}) {
    SCOPED_TRACE(bad);
    const std::vector<std::string> prompt = Hashes(1, "p");
    CacheCoordinator::PrefixProbe probe = a.f.coordinator.ProbePrefix(prompt);
    std::vector<BlockTable> tables(1);
    const GroupDemand demands[] = {{&tables[0], 16, std::nullopt, 0}};
    EXPECT_EQ(ErrorText([&] { a.f.coordinator.Admit(std::move(probe), demands, {}, bad); }),
              "request access epoch was not issued by this coordinator");
    EXPECT_EQ(a.f.coordinator.accessEpoch(), 2u);
    EXPECT_TRUE(tables[0].blocks.empty());
    // 8 blocks minus the 3 pages taken by the three 16-token admissions above leaves 5, so the
    // failing call allocated nothing.
    EXPECT_EQ(a.f.device.NumEmptyLcmBlocks(), 5);
    EXPECT_EQ(probe.keys.size(), 1u) << "a failed admission keeps the probe with the caller";
    EXPECT_EQ(probe.keys[0].size(), 1u);
  }
}

// Argument errors are thrown before planning: accessEpoch stays 0 in all four cases and no table
// gains a block.
TEST(Admission, ChecksBeforeAnyChange) {
  AdmissionFixture a({FullSpec(16), FullSpec(16)}, 16, 4);
  const std::vector<std::string> hashes = Hashes(2);
  std::vector<BlockTable> tables(2);
  const GroupDemand one[] = {{&tables[0], 16, std::nullopt, 0}};
  const GroupDemand no_table[] = {{&tables[0], 16, std::nullopt, 0},
                                  {nullptr, 16, std::nullopt, 0}};
  const GroupDemand both[] = {{&tables[0], 16, std::nullopt, 0}, {&tables[1], 16, std::nullopt, 0}};
  RequestProgress empty_range;
  // The completed range begins at index 2 of a two-hash list, so it publishes nothing, which is an
  // error even with 32 computed tokens given.
  empty_range.completed_pages = CompletedPages{hashes, 2, Kind::kInterior, std::nullopt, false, {}};
  empty_range.computed_tokens = 32;
  RequestProgress no_computed;
  // A valid range from index 0, but computed_tokens is left unset, which the check rejects.
  no_computed.completed_pages = CompletedPages{hashes, 0, Kind::kInterior, std::nullopt, false, {}};
  struct Case {
    const char* name;
    std::span<const GroupDemand> demands;
    const RequestProgress* progress;
    const char* error;
  };
  const RequestProgress none{};
  const Case cases[] = {
      {"one demand for two groups", one, &none, "demands/groups size mismatch"},
      {"a demand without a table", no_table, &none, "group demand requires a block table"},
      {"nothing left to publish", both, &empty_range, "completed page range must be non-empty"},
      {"publication without computed tokens", both, &no_computed,
       "completed pages require the request's computed progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText([&] {
                a.f.coordinator.Admit(a.f.coordinator.ProbePrefix({}), c.demands, *c.progress,
                                      std::nullopt);
              }),
              c.error);
    EXPECT_EQ(a.f.coordinator.accessEpoch(), 0u);
    EXPECT_TRUE(tables[0].blocks.empty());
  }
}

// A dense demand first uses the table's reserved slots and allocates 16-token pages only for what
// remains of tokens plus reserve; the unused tail of the pages becomes reserved_tokens, and the
// reserve itself is not subtracted.
TEST(Admission, DenseDemandFillsReservedSlotsFirst) {
  struct Case {
    int32_t reserved;
    int32_t tokens;
    int32_t reserve;
    std::size_t pages;
    int32_t reserved_after;
  };
  // Traces: 7 slots cover 5 tokens, leaving 2; 3 slots fall 2 short, and one page gives 3+16-5=14;
  // 10 tokens with reserve 20 need 30, and two pages give 32-10=22; a reserve of 4 fits in 5 spare
  // slots, so nothing is allocated.
  const Case cases[] = {
      {7, 5, 0, 0, 2},   {3, 5, 0, 1, 14}, {0, 10, 20, 2, 22},
      {16, 16, 0, 0, 0}, {0, 0, 0, 0, 0},  {5, 0, 4, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "reserved " << c.reserved << " tokens " << c.tokens
                                      << " reserve " << c.reserve);
    AdmissionFixture a({FullSpec(16)}, 16, 4);
    std::vector<BlockTable> tables(1);
    // The table starts with one held page, so the size check adds 1 to the new-page count.
    tables[0] = a.f.DeviceTable(0, 1);
    tables[0].reserved_tokens = c.reserved;
    const GroupDemand demands[] = {{&tables[0], c.tokens, std::nullopt, c.reserve}};
    const auto result =
        a.f.coordinator.Admit(a.f.coordinator.ProbePrefix({}), demands, {}, std::nullopt);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(tables[0].blocks.size(), 1 + c.pages);
    EXPECT_EQ(result->fresh_page_ids[0].size(), c.pages);
    EXPECT_EQ(tables[0].reserved_tokens, c.reserved_after);
  }
}

// Negative tokens or reserves are caught only after planning has issued epoch 1, yet the table
// still gains no block.
TEST(Admission, NegativeDemandFailsAfterPlanning) {
  for (const auto& [bad_tokens, bad_reserve] : {std::pair{-1, 0}, std::pair{5, -1}}) {
    const int32_t tokens = bad_tokens;
    const int32_t reserve = bad_reserve;
    AdmissionFixture a({FullSpec(16)}, 16, 4);
    std::vector<BlockTable> tables(1);
    const GroupDemand demands[] = {{&tables[0], tokens, std::nullopt, reserve}};
    EXPECT_EQ(ErrorText([&] {
                a.f.coordinator.Admit(a.f.coordinator.ProbePrefix({}), demands, {}, std::nullopt);
              }),
              "token demand and reserve must be non-negative");
    EXPECT_EQ(a.f.coordinator.accessEpoch(), 1u);
    EXPECT_TRUE(tables[0].blocks.empty());
  }
}

TEST(Admission, SparseDemandMaterializesOnlyItsSuffix) {
  AdmissionFixture a({FullSpec(16)}, 16, 4);
  std::vector<BlockTable> tables(1);
  // 64 tokens plus a reserve of 8 span 72 tokens, so five page slots; SparseSuffix{2} leaves slots
  // 0 and 1 null and allocates three fresh pages, ids 1 to 3.
  const GroupDemand demands[] = {{&tables[0], 64, SparseSuffix{2}, 8}};
  const auto result =
      a.f.coordinator.Admit(a.f.coordinator.ProbePrefix({}), demands, {}, std::nullopt);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(tables[0].blocks.size(), 5u);  // ceil(72 / 16)
  EXPECT_FALSE(tables[0].blocks[0]);
  EXPECT_FALSE(tables[0].blocks[1]);
  EXPECT_TRUE(tables[0].blocks[2] && tables[0].blocks[3] && tables[0].blocks[4]);
  EXPECT_EQ(tables[0].leading_null_blocks, 2);
  // reserved_tokens is the unused tail of the last page, 80-64=16, and it includes the 8-token
  // reserve.
  EXPECT_EQ(tables[0].reserved_tokens, 16);
  EXPECT_EQ(result->fresh_page_ids[0], (std::vector<int32_t>{1, 2, 3}));
}

// Each malformed sparse request throws before an epoch is issued and leaves the table at its
// starting size.
TEST(Admission, SparseDemandChecksFailBeforeAnyChange) {
  struct Case {
    const char* name;
    int32_t table_pages;
    int32_t reserved;
    int32_t first;
    int32_t tokens;
    int32_t reserve;
    const char* error;
  };
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const Case cases[] = {
      {"spare slots in the table", 0, 3, 2, 64, 0,
       "sparse suffix materialization requires a page boundary"},
      {"table reaches the suffix", 3, 0, 2, 64, 0,
       "sparse suffix overlaps the existing block table"},
      {"no tokens", 0, 0, 0, 0, 0, "sparse suffix materialization requires a positive extent"},
      {"negative reserve", 0, 0, 0, 64, -1,
       "sparse suffix materialization requires a positive extent"},
      {"extent past int32", 0, 0, 0, kMax, 1, "sparse suffix extent exceeds int32 range"},
      {"suffix past the extent", 0, 0, 2, 32, 0,
       "materialized suffix starts beyond the requested extent"},
  };
  // Traces: 3 spare slots mean the table does not end on a page boundary; a 3-page table already
  // covers suffix start 2; a zero extent and a negative reserve both get the positive-extent
  // error; INT32_MAX plus 1 leaves int32; 32 tokens span 2 pages, so a suffix at page 2 starts
  // past them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionFixture a({FullSpec(16)}, 16, 8);
    std::vector<BlockTable> tables(1);
    tables[0] = a.f.DeviceTable(0, c.table_pages);
    tables[0].reserved_tokens = c.reserved;
    const GroupDemand demands[] = {{&tables[0], c.tokens, SparseSuffix{c.first}, c.reserve}};
    EXPECT_EQ(ErrorText([&] {
                a.f.coordinator.Admit(a.f.coordinator.ProbePrefix({}), demands, {}, std::nullopt);
              }),
              c.error);
    EXPECT_EQ(a.f.coordinator.accessEpoch(), 0u);
    EXPECT_EQ(tables[0].blocks.size(), static_cast<std::size_t>(c.table_pages));
  }
}

// A replayable window of 512 after a hit of 1000 tokens: its table covers the whole prefix but
// materializes pages only from the replayed tokens on.
TEST(Admission, ReplayableGroupRebuildsItsWindow) {
  struct Case {
    const char* name;
    int32_t hit_tokens;
    int32_t device_blocks;
    bool admitted;
    std::size_t table_size;
    int32_t leading_nulls;
  };
  // Traces: a hit of 1000 plus a demand of 200 is 1200 tokens, 75 pages, and only pages 30 onward
  // (from token 480) are materialized, 45 pages, so a 44-block pool refuses; a hit of 320 is under
  // the window, so all ceil(520/16)=33 pages are fresh; with no hit, ceil(200/16)=13.
  const Case cases[] = {
      {"hit 1000: sparse from position 30", 1000, 45, true, 75, 30},
      {"the planner counts the suffix pages", 1000, 44, false, 0, 0},
      {"hit smaller than the window: replay everything", 320, 64, true, 33, 0},
      {"no hit: a dense demand", 0, 13, true, 13, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionFixture a({SlidingSpec(16, 512, /*replayable=*/true)}, 16, c.device_blocks);
    CacheCoordinator::PrefixProbe probe = a.f.coordinator.ProbePrefix({});
    // The hit length is written straight into the probe with nothing cached, so only the replay
    // path is exercised.
    probe.device.hit_tokens = c.hit_tokens;
    std::vector<BlockTable> tables(1);
    const GroupDemand demands[] = {{&tables[0], 200, std::nullopt, 0}};
    const auto result = a.f.coordinator.Admit(std::move(probe), demands, {}, std::nullopt);
    ASSERT_EQ(result.has_value(), c.admitted);
    EXPECT_EQ(tables[0].blocks.size(), c.table_size);
    if (!c.admitted) {
      continue;
    }
    EXPECT_EQ(tables[0].leading_null_blocks, c.leading_nulls);
    // Reserved slots are what the table covers beyond hit plus demand: 75*16-1200=0, 33*16-520=8,
    // 13*16-200=8.
    EXPECT_EQ(tables[0].reserved_tokens,
              static_cast<int32_t>(c.table_size) * 16 - 200 - c.hit_tokens);
    for (std::size_t i = 0; i < c.table_size; ++i) {
      EXPECT_EQ(static_cast<bool>(tables[0].blocks[i]),
                i >= static_cast<std::size_t>(c.leading_nulls))
          << i;
    }
    EXPECT_EQ(result->fresh_page_ids[0].size(), c.table_size - c.leading_nulls);
    // The hit is still reported as device hit tokens, though its window pages are freshly
    // allocated and not claimed.
    EXPECT_EQ(result->device_hit_tokens, c.hit_tokens);
  }
}

// With a device hit, a replayable group's table must arrive empty; the check runs before an epoch
// is issued.
TEST(Admission, ReplayableGroupMustStartEmpty) {
  AdmissionFixture a({SlidingSpec(16, 512, /*replayable=*/true)}, 16, 8);
  CacheCoordinator::PrefixProbe probe = a.f.coordinator.ProbePrefix({});
  probe.device.hit_tokens = 64;
  std::vector<BlockTable> tables(1);
  tables[0] = a.f.DeviceTable(0, 1);
  const GroupDemand demands[] = {{&tables[0], 16, std::nullopt, 0}};
  EXPECT_EQ(ErrorText([&] { a.f.coordinator.Admit(std::move(probe), demands, {}, std::nullopt); }),
            "a replayable group holds no hit pages at admission");
  EXPECT_EQ(a.f.coordinator.accessEpoch(), 0u);
}

// Pages a window or state group no longer needs stay null and count as leading nulls; each claimed
// entry gains a table reference, is marked reused and takes the admission's epoch.
TEST(Admission, ClaimedHitStartsAfterItsLeadingNulls) {
  struct Case {
    const char* name;
    CacheGroupSpec spec;
    std::vector<int> cached;
    std::size_t leading_nulls;
  };
  // Only the listed pages are cached: all four for full attention, the last two for a 32-token
  // window, the last one for a state checkpoint; every case still reports a 64-token hit.
  const Case cases[] = {
      {"full attention", FullSpec(16), {0, 1, 2, 3}, 0},
      {"window of two pages", SlidingSpec(16, 32), {2, 3}, 2},
      {"state checkpoint", StateSpec(16), {3}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionFixture a({c.spec}, 16, 8);
    const std::vector<std::string> prompt = Hashes(4);
    a.f.Plant(a.f.device, 0, prompt, c.cached);
    std::vector<BlockTable> warm(1);
    ASSERT_TRUE(a.AdmitDense(warm, {0}).has_value());  // the hit gets a later epoch than 1
    std::vector<BlockTable> tables(1);
    const GroupDemand demands[] = {{&tables[0], 16, std::nullopt, 0}};
    const auto result =
        a.f.coordinator.Admit(a.f.coordinator.ProbePrefix(prompt), demands, {}, std::nullopt);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->device_hit_tokens, 64);
    // Four hit slots plus one fresh page for the 16-token demand.
    ASSERT_EQ(tables[0].blocks.size(), 5u);
    EXPECT_EQ(static_cast<std::size_t>(tables[0].leading_null_blocks), c.leading_nulls);
    const std::vector<CacheKey> keys = a.f.coordinator.keysForGroup(prompt, 0);
    for (std::size_t i = 0; i < 4; ++i) {
      const auto* entry = a.DeviceEntry(keys[i]);
      if (i < c.leading_nulls) {
        EXPECT_FALSE(tables[0].blocks[i]) << i;
        continue;
      }
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(tables[0].blocks[i]->location(), entry->block->location()) << i;
      // use_count 2 counts the index and the table sharing the block.
      EXPECT_EQ(entry->block.use_count(), 2u);
      EXPECT_TRUE(entry->reused);
      EXPECT_EQ(entry->access_epoch, result->access_epoch);
    }
    EXPECT_EQ(result->fresh_page_ids[0].size(), 1u);
  }
}

// A table that already holds a page cannot take hit pages; unlike the argument checks, this fails
// after planning, so epoch 1 has been issued.
TEST(Admission, ClaimNeedsAFreshTable) {
  AdmissionFixture a({FullSpec(16)}, 16, 8);
  const std::vector<std::string> prompt = Hashes(1);
  a.f.Plant(a.f.device, 0, prompt, {0});
  std::vector<BlockTable> tables(1);
  tables[0] = a.f.DeviceTable(0, 1);
  const GroupDemand demands[] = {{&tables[0], 16, std::nullopt, 0}};
  EXPECT_EQ(ErrorText([&] {
              a.f.coordinator.Admit(a.f.coordinator.ProbePrefix(prompt), demands, {}, std::nullopt);
            }),
            "ClaimHitBlocks requires a fresh (empty) table");
  EXPECT_EQ(a.f.coordinator.accessEpoch(), 1u);  // planning had succeeded
}

// The request's own page that leaves the window is chosen as the victim; whatever holds it,
// it goes back to the pool exactly once and the new page takes its place.
TEST(Admission, ExpiringVictimIsFreedOnce) {
  struct Case {
    const char* name;
    bool first_page_cached;
    bool first_page_null;  // already dropped: the victim is page 1, published by this call
    int32_t computed_tokens;
    std::vector<std::string> log;
    int32_t leading_after;
  };
  // Expected logs: a cached victim is evicted from the index as h0; an uncached one leaves no log;
  // in the third case page 1 is first stored by this call's completed range and then evicted as it
  // expires.
  const Case cases[] = {
      {"cached: the first eviction fails, the retry evicts", true, false, 32, {"evicted h0"}, 1},
      {"uncached: expiry frees it, the retry finds the slot free", false, false, 32, {}, 1},
      {"published by this admission, then let go by expiry",
       false,
       true,
       47,
       {"stored h1", "evicted h1"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A window of 16 tokens at page 16: at 32 computed tokens page 0 has left, at 47 page 1.
    AdmissionFixture a({SlidingSpec(16, 16)}, 16, 2);
    const std::vector<std::string> hashes = Hashes(2);
    std::vector<BlockTable> tables(1);
    BlockTable& table = tables[0];
    // Both pool blocks are in the table, so the new page can only come from the expiring victim.
    table = a.f.DeviceTable(0, 2);
    if (c.first_page_null) {
      // Prepending a null slot moves the real pages to slots 1 and 2 and marks one leading null,
      // as if page 0 had already been dropped.
      table.blocks.insert(table.blocks.begin(), CacheBlockRef());
      table.leading_null_blocks = 1;
    }
    const std::size_t victim = c.first_page_null ? 1 : 0;
    // The victim's location is kept to check that the new last page reuses it.
    const CacheBlockLocation freed = table.blocks[victim]->location();
    if (c.first_page_cached) {
      const CacheKey key = a.f.coordinator.keysForGroup(hashes, 0)[0];
      // Only the cached case registers page 0 in the group's device index, under the first hash's
      // key.
      a.f.coordinator.groups()[0].index.Register(a.f.device, table.blocks[0], key, 5, 0,
                                                 Kind::kInterior, nullptr);
    }
    ASSERT_EQ(a.f.device.NumEmptyLcmBlocks(), 0);
    RequestProgress progress;
    if (c.first_page_null) {
      // The range starts at index 1, so page 1 enters the index in this call before it expires.
      progress.completed_pages =
          CompletedPages{hashes, 1, Kind::kInterior, std::nullopt, false, {}};
    }
    progress.computed_tokens = c.computed_tokens;
    const GroupDemand demands[] = {{&table, 16, std::nullopt, 0}};
    const auto result =
        a.f.coordinator.Admit(a.f.coordinator.ProbePrefix({}), demands, progress, std::nullopt);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(Names(a.log), c.log);
    EXPECT_EQ(a.DeviceEntries(0), 0u);
    EXPECT_EQ(table.leading_null_blocks, c.leading_after);
    for (int32_t i = 0; i < c.leading_after; ++i) {
      EXPECT_FALSE(table.blocks[static_cast<std::size_t>(i)]) << i;
    }
    ASSERT_TRUE(table.blocks.back());
    // The new page sits at the victim's location with use_count 1, so the table is its only holder
    // and the index keeps no entry for it.
    EXPECT_EQ(table.blocks.back()->location(), freed);
    EXPECT_EQ(table.blocks.back().use_count(), 1u);
  }
}

TEST(Admission, HostHitsBecomeTransfers) {
  struct Case {
    const char* name;
    bool storage_keys;
    int32_t device_blocks;
    bool admitted;
  };
  // Device holds pages 0 and 1, the host pages 2 and 3; with outside storage on, page 4 is
  // only a storage key. One fresh page follows the hits.
  const Case cases[] = {
      {"host tier only", false, 5, true},
      {"one device page short of the host hits", false, 4, false},
      {"with outside storage", true, 6, true},
      {"with outside storage, one device page short", true, 5, false},
  };
  // Block counts: the two device hits hold 2 blocks, the two host pages need 2 copy destinations
  // and the fresh page 1 more, 5 in all; storage page 4 adds one, 6. Each pool one smaller refuses
  // and, like other refusals, issues no epoch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionFixture a({FullSpec(16)}, 16, c.device_blocks, 8, c.storage_keys);
    const std::vector<std::string> prompt = Hashes(5);
    const std::vector<CacheKey> keys = a.f.coordinator.keysForGroup(prompt, 0);
    a.f.Plant(a.f.device, 0, prompt, {0, 1});
    a.f.Plant(a.f.host, 0, prompt, {2, 3});
    if (c.storage_keys) {
      a.f.coordinator.RegisterStorageKeys(std::span<const CacheKey>(&keys[4], 1));
    }
    std::vector<BlockTable> tables(1);
    const GroupDemand demands[] = {{&tables[0], 16, std::nullopt, 0}};
    const auto result =
        a.f.coordinator.Admit(a.f.coordinator.ProbePrefix(prompt), demands, {}, std::nullopt);
    ASSERT_EQ(result.has_value(), c.admitted);
    if (!c.admitted) {
      EXPECT_TRUE(tables[0].blocks.empty());
      EXPECT_EQ(a.f.coordinator.accessEpoch(), 0u);
      continue;
    }
    const std::size_t host_pages = c.storage_keys ? 3 : 2;
    EXPECT_EQ(result->device_hit_tokens, 32);
    // host_hit_tokens is cumulative: it includes the 32 device-hit tokens, giving 64 with the host
    // tier only and 80 with the storage page.
    EXPECT_EQ(result->host_hit_tokens, static_cast<int32_t>(16 * (2 + host_pages)));
    ASSERT_EQ(tables[0].blocks.size(), 2 + host_pages + 1);
    ASSERT_EQ(result->transfers.size(), host_pages);
    for (std::size_t j = 0; j < host_pages; ++j) {
      SCOPED_TRACE(j);
      const BlockTransfer& transfer = result->transfers[j];
      EXPECT_EQ(transfer.group_id, 0u);
      EXPECT_EQ(transfer.device->location(), tables[0].blocks[2 + j]->location());
      EXPECT_EQ(transfer.device.use_count(), 2u);  // the table and the transfer
      const auto* host_entry = a.f.coordinator.groups()[0].index.Find(a.f.host, keys[2 + j]);
      // Transfer 2 exists only with storage keys: page 4 has no host entry, so it is flagged for
      // prefetch from storage and not copied from the host.
      const bool staged = j == 2;
      if (staged) {
        EXPECT_EQ(host_entry, nullptr);
      } else {
        ASSERT_NE(host_entry, nullptr);
        EXPECT_EQ(transfer.host->location(), host_entry->block->location());
      }
      // A transfer carries its page's key only when storage keys are on; otherwise the key is
      // default-constructed.
      EXPECT_EQ(transfer.key, c.storage_keys ? keys[2 + j] : CacheKey{});
      EXPECT_EQ(transfer.prefetch_from_storage, staged);
    }
    // Only the page after the hits is fresh: copy destinations are filled by the load.
    EXPECT_EQ(result->fresh_page_ids[0],
              std::vector<int32_t>{a.f.coordinator.groups()[0].allocator.ResolveCacheBlockId(
                  tables[0].blocks.back()->location())});
  }
}

// A window group's host match starts with null pages; each transfer still carries the key of
// its own page, not of its position among the transfers.
TEST(Admission, WindowHostHitsKeepTheirKeysPastNullPages) {
  // Group 0 uses full attention and group 1 a 32-token window, so they need different slices of
  // the same hit.
  AdmissionFixture a({FullSpec(16), SlidingSpec(16, 32)}, 16, 16, 16, /*storage_keys=*/true);
  const std::vector<std::string> prompt = Hashes(5);
  // Group 0 has host copies of pages 0 to 3, group 1 only of pages 2 and 3.
  a.f.PlantRange(a.f.host, 0, prompt, 0, 4);
  a.f.Plant(a.f.host, 1, prompt, {2, 3});
  // Page 4 is held only by outside storage, in both groups.
  for (uint32_t g = 0; g < 2; ++g) {
    const std::vector<CacheKey> keys = a.f.coordinator.keysForGroup(prompt, g);
    a.f.coordinator.RegisterStorageKeys(std::span<const CacheKey>(&keys[4], 1));
  }
  std::vector<BlockTable> tables(2);
  const GroupDemand demands[] = {{&tables[0], 16, std::nullopt, 0},
                                 {&tables[1], 16, std::nullopt, 0}};
  const auto result =
      a.f.coordinator.Admit(a.f.coordinator.ProbePrefix(prompt), demands, {}, std::nullopt);
  ASSERT_TRUE(result.has_value());
  // Five hit pages of 16 tokens, the fifth coming from storage.
  EXPECT_EQ(result->host_hit_tokens, 80);
  struct Expected {
    uint32_t group;
    int32_t page;
    bool fetched;
  };
  // The window at 80 tokens needs pages 3 and 4 only.
  const std::vector<Expected> expected = {{0, 0, false}, {0, 1, false}, {0, 2, false},
                                          {0, 3, false}, {0, 4, true},  {1, 3, false},
                                          {1, 4, true}};
  // Transfers are ordered by group, then page; group 1's null pages produce none, so its two
  // transfers are for pages 3 and 4.
  ASSERT_EQ(result->transfers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const BlockTransfer& transfer = result->transfers[i];
    const Expected& e = expected[i];
    EXPECT_EQ(transfer.group_id, e.group);
    EXPECT_EQ(transfer.key, a.f.coordinator.keysForGroup(prompt, e.group)[e.page]);
    EXPECT_EQ(transfer.prefetch_from_storage, e.fetched);
    ASSERT_TRUE(tables[e.group].blocks[static_cast<std::size_t>(e.page)]);
    EXPECT_EQ(transfer.device->location(),
              tables[e.group].blocks[static_cast<std::size_t>(e.page)]->location());
  }
  // Group 1 holds five hit slots plus one fresh page; page 2 has a host copy but lies outside the
  // window, so it stays null too.
  ASSERT_EQ(tables[1].blocks.size(), 6u);
  EXPECT_FALSE(tables[1].blocks[0]);
  EXPECT_FALSE(tables[1].blocks[1]);
  EXPECT_FALSE(tables[1].blocks[2]);
}

// What a caller can see of the coordinator and one request's tables, as text.
std::string Observable(const AdmissionFixture& a, const std::vector<BlockTable>& tables) {
  // Covers the epoch, the empty block count and the log, then per group the tables and every
  // device index entry, so two equal strings mean no visible difference between runs.
  std::string out = "epoch " + std::to_string(a.f.coordinator.accessEpoch()) + "; empty " +
                    std::to_string(a.f.device.NumEmptyLcmBlocks()) + ";";
  for (const std::string& name : Names(a.log)) {
    out += " " + name;
  }
  for (std::size_t g = 0; g < tables.size(); ++g) {
    out += "\ngroup " + std::to_string(g) + ": reserved " +
           std::to_string(tables[g].reserved_tokens) + ", leading nulls " +
           std::to_string(tables[g].leading_null_blocks) + ", pages";
    for (const CacheBlockRef& page : tables[g].blocks) {
      out += page ? " " + std::to_string(page->location().lcm_block_id) + "/" +
                        std::to_string(page->location().slot)
                  : " null";
    }
    if (const auto* entries = a.f.coordinator.groups()[g].index.Entries(a.f.device)) {
      for (const PrefixCacheIndex::CacheEntry& e : entries->entries) {
        out += "\n  " + e.key.content_hash + "/" + std::to_string(e.key.page_offset) + " at " +
               std::to_string(e.block->location().lcm_block_id) + " epoch " +
               std::to_string(e.access_epoch) + " block " + std::to_string(e.logical_block) +
               " kind " + std::to_string(static_cast<int>(e.boundary_kind)) +
               (e.reused ? " reused" : "") + (e.block.use_count() == 1 ? " unpinned" : "");
      }
    }
  }
  return out;
}

// The admissions of later chunks and decode steps probe nothing. Without building a probe, and
// by the short way when the reserves hold the step, they end exactly where Admit with the
// probe of no pages ends; the short way refuses, changing nothing, a step that needs more.
TEST(Admission, UnprobedAdmissionsEqualAdmitWithAnEmptyProbe) {
  struct Case {
    const char* name;
    int32_t tokens;
    int32_t reserve;
    bool sparse;
    bool completed;
    int32_t computed;
    uint64_t epoch;
    bool within;
  };
  // within marks cases AdmitWithinReserve accepts: dense steps whose tokens plus reserve fit in
  // the 16 reserved slots; 16+1 tokens, a sparse suffix or 256 tokens make it return false.
  const Case cases[] = {
      {"completed pages and expiring window pages", 1, 0, false, true, 48, 1, true},
      {"expiring window pages only", 1, 3, false, false, 48, 1, true},
      {"the whole reserve", 10, 6, false, true, 48, 1, true},
      {"an epoch never issued", 1, 0, false, true, 48, 9, true},
      {"one token beyond the reserve", 16, 1, false, true, 48, 1, false},
      {"a sparse demand", 1, 0, true, true, 48, 1, false},
      {"more than the pool holds", 16 * 16, 0, false, true, 48, 1, false},
  };
  const std::vector<std::string> hashes = Hashes(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Identical coordinators, each with a request holding 3 computed pages and a reserve of 16
    // tokens in a full and a 32-token window group: run 0 admits with Admit, run 1 without a
    // probe, run 2 by the short way.
    struct Run {
      // Each run owns its own fixture with a 16-block pool, so the runs cannot affect one another.
      AdmissionFixture a{{FullSpec(16), SlidingSpec(16, 32)}, 16, 16};
      std::vector<BlockTable> tables = std::vector<BlockTable>(2);
      std::vector<GroupDemand> demands;
      RequestProgress progress;
    };
    Run runs[3];
    for (Run& run : runs) {
      // 64 tokens fill exactly four pages per group and issue epoch 1; reserved_tokens is then set
      // to 16 directly.
      ASSERT_TRUE(run.a.AdmitDense(run.tables, {48 + 16, 48 + 16}).has_value());
      for (BlockTable& table : run.tables) {
        table.reserved_tokens = 16;
        run.demands.push_back(GroupDemand{&table, c.tokens, std::nullopt, c.reserve});
        if (c.sparse) {
          run.demands.back().sparse_suffix = SparseSuffix{4};
        }
      }
      if (c.completed) {
        // Pages are published from index 0, with 48 computed tokens.
        run.progress.completed_pages =
            CompletedPages{hashes, 0, Kind::kInterior, std::nullopt, false, {}};
      }
      run.progress.computed_tokens = c.computed;
    }
    // Snapshot of run 2 before the short way, used to prove that a refusal changes nothing.
    const std::string before = Observable(runs[2].a, runs[2].tables);
    CacheCoordinator& admit = runs[0].a.f.coordinator;
    std::optional<Result> admitted;
    const std::string admit_outcome = testing::Outcome([&] {
      admitted = admit.Admit(admit.ProbePrefix({}), runs[0].demands, runs[0].progress, c.epoch);
    });
    std::optional<Result> unprobed;
    const std::string unprobed_outcome = testing::Outcome([&] {
      unprobed = runs[1].a.f.coordinator.AdmitUnprobed(runs[1].demands, runs[1].progress, c.epoch);
    });
    // Both calls must end the same way, whether by returning or throwing, as rendered by
    // testing::Outcome.
    EXPECT_EQ(unprobed_outcome, admit_outcome);
    // Beyond the return value, the unprobed path must leave coordinator, log and tables exactly as
    // Admit did.
    EXPECT_EQ(Observable(runs[1].a, runs[1].tables), Observable(runs[0].a, runs[0].tables));
    EXPECT_EQ(unprobed.has_value(), admitted.has_value());
    if (unprobed && admitted) {
      EXPECT_EQ(unprobed->fresh_page_ids, admitted->fresh_page_ids);
      EXPECT_EQ(unprobed->access_epoch, admitted->access_epoch);
    }

    CacheCoordinator& within = runs[2].a.f.coordinator;
    if (!c.within) {
      // On refusal AdmitWithinReserve returns false and the state matches the snapshot string for
      // string.
      EXPECT_FALSE(within.AdmitWithinReserve(runs[2].demands, runs[2].progress, c.epoch));
      EXPECT_EQ(Observable(runs[2].a, runs[2].tables), before);
      continue;
    }
    const std::string short_way = testing::Outcome([&] {
      EXPECT_TRUE(within.AdmitWithinReserve(runs[2].demands, runs[2].progress, c.epoch));
    });
    EXPECT_EQ(short_way, admit_outcome);
    EXPECT_EQ(Observable(runs[2].a, runs[2].tables), Observable(runs[0].a, runs[0].tables));
    if (admitted) {
      // Admitted cases must still change state by publishing or expiring pages, yet a step inside
      // the reserve allocates no fresh page in either group.
      EXPECT_NE(Observable(runs[2].a, runs[2].tables), before) << "the case changes nothing";
      EXPECT_EQ(admitted->fresh_page_ids, std::vector<std::vector<int32_t>>(2));
    }
  }
}

// A listener must not touch the cache; one that takes the page an eviction just freed breaks
// the plan, which is an invariant failure.
TEST(AdmissionDeathTest, PlanThatNoLongerFitsEndsTheProcess) {
  // A one-block pool holds the evictable "old" entry; the 16-token demand plans to evict it and
  // reuse the block, but the listener runs on that eviction and acquires the freed block first, so
  // the planned page is gone and the process aborts with this message.
  EXPECT_DEATH(
      {
        AdmissionFixture a({FullSpec(16)}, 16, 1);
        a.CacheDevice(AdmissionFixture::Key(0, "old"), 1);
        std::vector<CacheBlockRef> stolen;
        a.f.coordinator.mutation_listener = [&](const CacheKey&, Mutation) {
          stolen = a.f.device.AcquireBlocks(0, 1, {});
        };
        std::vector<BlockTable> tables(1);
        a.AdmitDense(tables, {16});
      },
      "admission plan no longer fits the block pool");
}

}  // namespace
}  // namespace vantrel
