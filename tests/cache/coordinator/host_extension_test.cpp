/*
 * Exercises GroupAllocator::AppendHostExtension, which appends one table position per host page
 * passed in and leaves a null position for each null page. For every real page it takes a device
 * block as the destination and records a BlockTransfer that pairs this device block with the host
 * page. ExtensionFixture builds an 8-block device pool and an 8-block host pool, both registering
 * group 0, and fills the table from the device pool first. The parameterized cases check
 * positions, free counts, transfer contents and reference counts. The remaining tests cover when
 * blocks return to the pools, shard steering, precondition errors that must leave everything
 * untouched, and fatal plan errors.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cache/allocator/group_allocator.h"
#include "cache/core/block_pool.h"
#include "cache/core/block_table.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::ErrorText;

// One group over a device pool and a host pool; the table starts with `table_pages` pages.
struct ExtensionFixture {
  // The group is registered in both pools before any block is taken, and the allocator is built
  // with the same packing and shard count, so the preconditions hold. The table then holds
  // `table_pages` device blocks, and with packing 1 the device pool starts with 8 - table_pages
  // free blocks.
  explicit ExtensionFixture(int32_t table_pages, int32_t packing = 1, int32_t shards = 1)
      : device(8, {packing}), host(8, {packing}), allocator(packing, 0, shards) {
    device.RegisterGroup(0, packing, shards);
    host.RegisterGroup(0, packing, shards);
    table.blocks = device.AcquireBlocks(0, table_pages, {});
  }

  // Host pages for a pattern: true for a page, false for the null page.
  std::vector<CacheBlockRef> HostPages(const std::vector<bool>& pattern) {
    std::vector<CacheBlockRef> pages;
    for (const bool page : pattern) {
      // Each true takes one fresh host block. Each false pushes a default-constructed ref, which
      // the tests treat as the null page because it converts to false.
      pages.push_back(page ? std::move(host.AcquireBlocks(0, 1, {}).front()) : CacheBlockRef());
    }
    return pages;
  }

  BlockPool device;
  BlockPool host;
  GroupAllocator allocator;
  BlockTable table;
  // AppendHostExtension appends its transfers here. Each transfer keeps a reference to its device
  // and host ends for as long as it lives.
  std::vector<BlockTransfer> transfers;
};

struct ExtensionCase {
  std::string name;
  int32_t table_pages;
  std::vector<bool> host_pattern;
  std::vector<int32_t> transfer_positions;  // table position of each transfer's destination

  friend void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << c.name; }
};

class HostExtensionCases : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(HostExtensionCases, AppendsOnePositionPerHostPageAndATransferPerPage) {
  const ExtensionCase& c = GetParam();
  ExtensionFixture f(c.table_pages);
  std::vector<CacheBlockRef> host_pages = f.HostPages(c.host_pattern);
  const std::vector<CacheBlockRef> sources = host_pages;  // to check what the transfers hold
  const int32_t free_before = f.device.NumEmptyLcmBlocks();

  f.allocator.AppendHostExtension(f.device, f.table, std::move(host_pages), f.transfers);

  // The count includes null pages: a null host page still takes a table position.
  ASSERT_EQ(f.table.blocks.size(), c.table_pages + c.host_pattern.size());
  for (std::size_t j = 0; j < c.host_pattern.size(); ++j) {
    EXPECT_EQ(static_cast<bool>(f.table.blocks[static_cast<std::size_t>(c.table_pages) + j]),
              c.host_pattern[j])
        << "position " << c.table_pages + static_cast<int32_t>(j);
  }
  // Only real pages take a device block, so the free count drops by the number of transfers. For
  // {true, false, true} that is 2, not 3.
  EXPECT_EQ(f.device.NumEmptyLcmBlocks(),
            free_before - static_cast<int32_t>(c.transfer_positions.size()));
  EXPECT_EQ(f.table.reserved_tokens, 0);
  EXPECT_EQ(f.table.leading_null_blocks, 0);
  ASSERT_EQ(f.transfers.size(), c.transfer_positions.size());
  std::size_t source = 0;
  for (std::size_t t = 0; t < f.transfers.size(); ++t) {
    const BlockTransfer& transfer = f.transfers[t];
    const CacheBlockRef& destination =
        f.table.blocks[static_cast<std::size_t>(c.transfer_positions[t])];
    // This skips null sources so that transfer t pairs with the t-th real host page, which assumes
    // the transfers come in pattern order. For {true, false, true}, transfer 0 pairs with source 0
    // and transfer 1 skips source 1 and pairs with source 2.
    while (!sources[source]) {
      ++source;
    }
    EXPECT_EQ(transfer.group_id, 0u);
    EXPECT_EQ(transfer.device->location(), destination->location());
    EXPECT_EQ(destination.use_count(), 2u) << "the table and the transfer";
    EXPECT_EQ(transfer.host->location(), sources[source]->location());
    EXPECT_EQ(sources[source].use_count(), 2u) << "the test's copy and the transfer";
    // A host extension page carries the default key and is loaded from the host, never prefetched
    // from outside storage.
    EXPECT_TRUE(transfer.key == CacheKey{});
    EXPECT_FALSE(transfer.prefetch_from_storage);
    ++source;
  }
}

// With 4 table pages, the pattern {true, false, true} fills positions 4, 5 and 6. Position 5 stays
// null, so the transfers land at 4 and 6.
INSTANTIATE_TEST_SUITE_P(
    HostExtension, HostExtensionCases,
    ::testing::Values(ExtensionCase{"PagesAroundANullPage", 4, {true, false, true}, {4, 6}},
                      ExtensionCase{"OnlyNullPagesTakeNothing", 2, {false, false}, {}},
                      ExtensionCase{"EmptyTableStartsAtPositionZero", 0, {true, true}, {0, 1}},
                      ExtensionCase{"NoHostPages", 3, {}, {}}),
    [](const ::testing::TestParamInfo<ExtensionCase>& info) { return info.param.name; });

// After the append, the host pool is 8 - 2 = 6 and the device pool is 8 - 1 - 2 = 5. Clearing the
// table frees only the original table block, because the transfers still hold both destinations.
// Clearing the transfers then returns 2 blocks to each pool.
TEST(HostExtension, PagesReturnToBothPoolsOnlyWhenTheTransfersAreDropped) {
  ExtensionFixture f(1);
  f.allocator.AppendHostExtension(f.device, f.table, f.HostPages({true, true}), f.transfers);
  EXPECT_EQ(f.host.NumEmptyLcmBlocks(), 6);
  EXPECT_EQ(f.device.NumEmptyLcmBlocks(), 5);
  f.table.blocks.clear();  // the request lets go; the load in flight still holds both ends
  EXPECT_EQ(f.host.NumEmptyLcmBlocks(), 6);
  EXPECT_EQ(f.device.NumEmptyLcmBlocks(), 6);
  f.transfers.clear();
  EXPECT_EQ(f.host.NumEmptyLcmBlocks(), 8);
  EXPECT_EQ(f.device.NumEmptyLcmBlocks(), 8);
}

TEST(HostExtension, ShardLoadsSteerDestinationsTowardTheEmptierShard) {
  // Packing 8 in two shards; the table holds slots 0, 2 and 4 (all shard 0), so loads are [3, 0].
  ExtensionFixture f(0, 8, 2);
  // Clearing `first` after copying slots 0, 2 and 4 into the table frees slots 1 and 3. The
  // expected destinations are those two slots, in the shard the table does not use. After the
  // first transfer the loads are [3, 1], so the second transfer still goes to that shard.
  std::vector<CacheBlockRef> first = f.device.AcquireUpToBlocksFromEmptyParent(0, 1, 5);
  f.table.blocks = {first[0], first[2], first[4]};
  first.clear();
  f.allocator.AppendHostExtension(f.device, f.table, f.HostPages({true, true}), f.transfers);
  ASSERT_EQ(f.transfers.size(), 2u);
  EXPECT_EQ(f.transfers[0].device->location(), (CacheBlockLocation{1, 1}));
  EXPECT_EQ(f.transfers[1].device->location(), (CacheBlockLocation{1, 3}));
}

TEST(HostExtension, PreconditionFailuresTakeNothing) {
  struct Case {
    std::string message;
    std::function<void(ExtensionFixture&)> setup;
    // The defaults match the fixture, so a case breaks only one thing. The second case registers 1
    // shard but gives the allocator 2, and the third gives the pool packing 4 but the allocator
    // packing 2.
    int32_t packing = 4;
    int32_t allocator_packing = 4;
    int32_t allocator_shards = 1;
  };
  const std::vector<Case> cases = {
      {"host extension must append on a full-page boundary",
       [](ExtensionFixture& f) { f.table.reserved_tokens = 3; }},
      {"allocation loads must match the registered shard_count", [](ExtensionFixture&) {}, 4, 4, 2},
      {"cache group packing changed after construction", [](ExtensionFixture&) {}, 4, 2, 1},
  };
  for (const Case& c : cases) {
    ExtensionFixture f(2, c.packing);
    c.setup(f);
    const GroupAllocator allocator(c.allocator_packing, 0, c.allocator_shards);
    std::vector<CacheBlockRef> pages = f.HostPages({true});
    // The test keeps its own copy of the page. A use count of 1 afterwards shows that the moved-in
    // vector was released even though the call failed.
    const CacheBlockRef source = pages[0];
    const int32_t device_free = f.device.NumEmptyLcmBlocks();
    EXPECT_EQ(ErrorText([&] {
                allocator.AppendHostExtension(f.device, f.table, std::move(pages), f.transfers);
              }),
              c.message);
    EXPECT_EQ(f.table.blocks.size(), 2u) << c.message;
    EXPECT_TRUE(f.transfers.empty()) << c.message;
    EXPECT_EQ(f.device.NumEmptyLcmBlocks(), device_free) << c.message;
    EXPECT_EQ(source.use_count(), 1u) << "the host page passed in is released: " << c.message;
  }
}

// In the first death case, all 8 device blocks are already in the table, so no destination fits.
// In the second, the allocator serves group 3, which neither pool registered.
TEST(HostExtensionDeathTest, BrokenPlanIsFatal) {
  EXPECT_DEATH(
      {
        ExtensionFixture f(8);  // the device pool is full
        f.allocator.AppendHostExtension(f.device, f.table, f.HostPages({true}), f.transfers);
      },
      "admission plan no longer fits the block pool");
  EXPECT_DEATH(
      {
        ExtensionFixture f(0);
        const GroupAllocator stranger(1, 3, 1);
        stranger.AppendHostExtension(f.device, f.table, f.HostPages({true}), f.transfers);
      },
      "group id has no placement in this pool");
}

}  // namespace
}  // namespace vantrel
