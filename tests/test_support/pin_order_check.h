#pragma once

// The index's pin bookkeeping against the pages' own counts: every entry's pin flag is its
// page's state, the unpinned order lists exactly the unpinned entries, each once under its own
// epoch and location, strictly in eviction order, and the unpinned count is its length.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "cache/prefix/prefix_index.h"

namespace vantrel::testing {

inline ::testing::AssertionResult PinOrderConsistent(
    const PrefixCacheIndex::CacheEntries& entries) {
  std::size_t unpinned = 0;
  for (const PrefixCacheIndex::CacheEntry& entry : entries.entries) {
    const bool pinned = entry.block.use_count() != 1;
    if (entry.pinned != pinned) {
      return ::testing::AssertionFailure()
             << "entry at block " << entry.block->location().lcm_block_id << " slot "
             << entry.block->location().slot << " has pin flag " << entry.pinned;
    }
    unpinned += pinned ? 0 : 1;
  }
  std::size_t walked = 0;
  std::optional<PrefixCacheIndex::EvictionOrder> last;
  for (PrefixCacheIndex::UnpinnedWalk walk = entries.Unpinned(); !walk.done(); walk.next()) {
    const PrefixCacheIndex::CacheEntry& entry = entries.entries[walk.id()];
    const PrefixCacheIndex::EvictionOrder own{entry.access_epoch, entry.block->location()};
    if (entry.pinned || walk.order() != own || (last && !(*last < own)) ||
        entries.FindAt(own.location) != &entry) {
      return ::testing::AssertionFailure()
             << "unpinned order is wrong at block " << own.location.lcm_block_id << " slot "
             << own.location.slot;
    }
    last = own;
    ++walked;
  }
  if (walked != unpinned || entries.unpinned != unpinned) {
    return ::testing::AssertionFailure() << unpinned << " unpinned entries, " << walked
                                         << " in the unpinned order, count " << entries.unpinned;
  }
  return ::testing::AssertionSuccess();
}

// When kept, the whole-block order is exactly the LCM blocks whose entries are all unpinned,
// each ranked by its most valuable page (reused first, then the latest epoch), as built anew.
inline ::testing::AssertionResult WholeBlocksConsistent(
    const PrefixCacheIndex::CacheEntries& entries) {
  if (!entries.TracksWholeBlocks()) {
    return entries.WholeBlocks().empty() ? ::testing::AssertionSuccess()
                                         : ::testing::AssertionFailure() << "untracked blocks";
  }
  std::map<int32_t, std::optional<PrefixCacheIndex::WholeBlock>> blocks;
  for (const PrefixCacheIndex::CacheEntry& entry : entries.entries) {
    const int32_t id = entry.block->location().lcm_block_id;
    std::optional<PrefixCacheIndex::WholeBlock>& rank =
        blocks.try_emplace(id, PrefixCacheIndex::WholeBlock{false, 0, id}).first->second;
    if (!rank) {
      continue;  // a pinned page keeps the block out
    }
    if (entry.pinned) {
      rank.reset();
    } else if (entry.reused && !rank->reused) {
      rank = PrefixCacheIndex::WholeBlock{true, entry.access_epoch, id};
    } else if (entry.reused == rank->reused) {
      rank->access_epoch = std::max(rank->access_epoch, entry.access_epoch);
    }
  }
  std::vector<PrefixCacheIndex::WholeBlock> expected;
  for (const auto& [id, rank] : blocks) {
    if (rank) {
      expected.push_back(*rank);
    }
  }
  std::sort(expected.begin(), expected.end());
  const std::vector<PrefixCacheIndex::WholeBlock> kept(entries.WholeBlocks().begin(),
                                                       entries.WholeBlocks().end());
  if (kept != expected) {
    return ::testing::AssertionFailure() << "whole-block order holds " << kept.size() << " blocks, "
                                         << expected.size() << " expected";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vantrel::testing
