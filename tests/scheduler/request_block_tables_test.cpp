/*
 * Checks how BuildBlockTables turns per-group BlockTable entries into lists of page ids keyed by
 * group id, and how FreeRequest gives the pages back. Each test builds a CoordinatorFixture and
 * fills tables from its device pool with AcquireBlocks. It then reads the returned map, whose
 * sizes must agree with both the group-id list and the coordinator's group count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../cache/coordinator/coordinator_test_support.h"
#include "scheduler/operations/cache.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::ErrorText;

TEST(RequestBlockTables, KernelPageIdsByGroupIdWithNullPages) {
  CoordinatorFixture f({SlidingSpec(16, 32, false, 4), FullSpec(16, 4)}, 64, 4, -1);
  std::vector<BlockTable> tables(2);
  // Group 0: three pages, the first dropped by its window.
  tables[0].blocks = f.device.AcquireBlocks(0, 3, {});
  tables[0].blocks[0].reset();
  tables[0].leading_null_blocks = 1;
  // Group 1 takes the next LCM block: slots 0 and 1 of block 2 are pages 5 and 6.
  tables[1].blocks = f.device.AcquireBlocks(1, 2, {});
  const std::vector<std::string> ids{"swa", "full"};
  const auto result = BuildBlockTables(f.coordinator, tables, ids);
  ASSERT_EQ(result.size(), 2u);
  // The map is ordered by id, so "full" comes first even though its table is second.
  EXPECT_EQ(result.begin()->first, "full");
  // The dropped leading page comes out as page id 0, ahead of the two live pages.
  EXPECT_EQ(result.at("swa"), (std::vector<int32_t>{0, 2, 3}));
  EXPECT_EQ(result.at("full"), (std::vector<int32_t>{5, 6}));
  // Freeing empties each table, resets its leading-null count and returns all four LCM blocks to
  // the pool.
  FreeRequest(f.coordinator, tables);
  EXPECT_TRUE(tables[0].blocks.empty());
  EXPECT_EQ(tables[0].leading_null_blocks, 0);
  EXPECT_EQ(f.device.NumEmptyLcmBlocks(), 4);
}

TEST(RequestBlockTables, ThirdLcmBlockSecondSlotIsPageTen) {
  CoordinatorFixture f({FullSpec(16, 4)}, 64, 4, -1);
  std::vector<BlockTable> tables(1);
  tables[0].blocks = f.device.AcquireBlocks(0, 10, {});
  // Only the tenth acquired page stays, so the list holds just its id.
  tables[0].blocks.erase(tables[0].blocks.begin(), tables[0].blocks.begin() + 9);
  EXPECT_EQ(BuildBlockTables(f.coordinator, tables, std::vector<std::string>{"g"}).at("g"),
            (std::vector<int32_t>{10}));
}

TEST(RequestBlockTables, SizeMismatchesAndRepeatedIds) {
  CoordinatorFixture f({FullSpec(16), FullSpec(16)}, 64, 4, -1);
  std::vector<BlockTable> two(2);
  std::vector<BlockTable> one(1);
  EXPECT_EQ(ErrorText([&] { BuildBlockTables(f.coordinator, two, std::vector<std::string>{"a"}); }),
            "BuildBlockTables: tables/group_ids size mismatch");
  EXPECT_EQ(ErrorText([&] { BuildBlockTables(f.coordinator, one, std::vector<std::string>{"a"}); }),
            "BuildBlockTables: tables/coordinator size mismatch");
  two[0].blocks = f.device.AcquireBlocks(0, 1, {});
  // The repeated id does not replace group 0's list with group 1's empty one: "a" still maps to
  // page 1.
  const auto result = BuildBlockTables(f.coordinator, two, std::vector<std::string>{"a", "a"});
  EXPECT_EQ(result.at("a"), (std::vector<int32_t>{1}));
  std::vector<BlockTable> none;
  FreeRequest(f.coordinator, none);  // no tables: the coordinator is not asked
}

}  // namespace
}  // namespace vantrel
