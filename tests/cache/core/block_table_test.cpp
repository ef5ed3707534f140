/*
 * Checks that BlockTable's cached per-shard page counts always equal a count from scratch, through
 * every way its block list can change. That includes changes the table is not told about, such as
 * reallocation, replacement of the whole vector, copying and resizing. Recount takes a page's
 * shard as its slot modulo kShards, while Counted asks the table, which brings its cache up to
 * date as needed. An in-place entry swap is bracketed by AdjustShardLoads calls, and clearing then
 * refilling to the same length is followed by ForgetShardLoads.
 */
#include "cache/core/block_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "cache/core/block_pool.h"

namespace vantrel {
namespace {

// The pool's group is registered with this many shards, so both the table's counts and Recount use
// two buckets.
constexpr int32_t kShards = 2;

// Pages per shard of the table, counted from scratch.
std::vector<int> Recount(const BlockTable& table) {
  // A page's shard is its slot modulo kShards. Null entries count toward no shard.
  std::vector<int> loads(kShards, 0);
  for (const CacheBlockRef& page : table.blocks) {
    if (page) {
      ++loads[static_cast<std::size_t>(page->location().slot % kShards)];
    }
  }
  return loads;
}

std::vector<int> Counted(BlockTable& table) {
  // The span points into the table's own counts, so it is copied before later edits can change it.
  const std::span<const int> loads = table.CountShardLoads(kShards);
  return {loads.begin(), loads.end()};
}

struct Edit {
  const char* name;
  std::function<void(BlockTable&, BlockPool&)> apply;
};

// The table's shard count stays right through every way its entries change: incrementally
// where it can, recounted where the entries were replaced.
TEST(BlockTableShardLoads, StayRightThroughEveryEdit) {
  // The edits run in order on one table, each starting from the state the previous edit left.
  const Edit edits[] = {
      {"append", [](BlockTable& t, BlockPool& p) { p.AppendBlocks(0, 3, {}, t.blocks); }},
      {"evict to null", [](BlockTable& t, BlockPool&) { t.EvictToNull(1).reset(); }},
      {"evict a null entry", [](BlockTable& t, BlockPool&) { t.EvictToNull(1).reset(); }},
      {"append past a reallocation",
       [](BlockTable& t, BlockPool& p) {
         // Shrinking capacity to the size forces the append below to reallocate.
         t.blocks.shrink_to_fit();
         p.AppendBlocks(0, 1, {}, t.blocks);
       }},
      {"clear and refill to the same length",
       [](BlockTable& t, BlockPool& p) {
         const std::size_t n = t.blocks.size();
         t.blocks.clear();
         // A refill to the same length leaves no size change that would reveal the edit, so the
         // count is dropped explicitly.
         t.ForgetShardLoads();
         p.AppendBlocks(0, static_cast<int32_t>(n), {}, t.blocks);
       }},
      {"shorter", [](BlockTable& t, BlockPool&) { t.blocks.pop_back(); }},
      {"replaced as a whole",
       [](BlockTable& t, BlockPool& p) { t.blocks = p.AcquireBlocks(0, 2, {}); }},
      {"copied", [](BlockTable& t, BlockPool&) { t = BlockTable(t); }},
      {"an entry switched in place, adjusted",
       [](BlockTable& t, BlockPool& p) {
         // The entry at index 0 is taken out of the count before it is replaced, and counted back
         // in afterwards.
         t.AdjustShardLoads(0, 1, -1);
         t.blocks[0] = std::move(p.AcquireBlocks(0, 1, {}).at(0));
         t.AdjustShardLoads(0, 1, +1);
       }},
      {"null entries appended by resizing", [](BlockTable& t, BlockPool&) { t.blocks.resize(9); }},
  };
  BlockPool pool(32, {4});
  pool.RegisterGroup(0, 4, kShards);
  BlockTable table;
  EXPECT_EQ(Counted(table), (std::vector<int>{0, 0}));
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    edit.apply(table, pool);
    EXPECT_EQ(Counted(table), Recount(table));
    EXPECT_TRUE(table.ShardLoadsCurrent());
    // Together with the check above, this confirms the cache covers every entry, nulls included.
    EXPECT_EQ(table.shard_loads.counted, table.blocks.size());
  }
}

TEST(BlockTableShardLoads, CountAfterAppendingFollowsTheStorage) {
  BlockPool pool(32, {4});
  pool.RegisterGroup(0, 4, kShards);
  BlockTable table;
  pool.AppendBlocks(0, 2, {}, table.blocks);
  EXPECT_EQ(Counted(table), (std::vector<int>{1, 1}));
  table.blocks.shrink_to_fit();
  // The table's current loads steer where the pool places the three new pages, and the vector
  // reallocates along the way.
  pool.AppendBlocks(0, 3, table.shard_loads.loads, table.blocks);  // reallocates
  // Brings the count up to date for the entries appended after reallocation.
  table.CountAppendedShardLoads();
  EXPECT_TRUE(table.ShardLoadsCurrent());
  EXPECT_EQ(table.shard_loads.loads, Recount(table));
}

}  // namespace
}  // namespace vantrel
