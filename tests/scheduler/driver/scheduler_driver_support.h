#pragma once

// Pieces of the randomized scheduler driver: its configurations, the checks a plan must pass,
// a ledger of KV-cache events and a snapshot of everything a refused event must leave alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/prefix/prefix_hasher.h"
#include "scheduler/kv_block_hash.h"
#include "scheduler/operations/cache.h"
#include "scheduler/operations/forward_helpers.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_test_support.h"

namespace vantrel::testing {

// One row of the driver's table of configurations.
struct DriverCase {
  const char* name;
  Role role = Role::Fused;
  bool mixed = false;
  bool host = true;
  bool sliding = false;
  bool state = false;
  bool storage = false;
  int32_t overlap = 0;
  int32_t decode_input_tokens = 1;
  int32_t device_pages = 48;
  // The sliding group's window is rebuilt by replay instead of being cached.
  bool replayable = false;
  int32_t prefix_replay_tokens = 0;
  bool no_prefix_cache = false;
  int32_t max_batch_size = 6;
  int32_t max_scheduled_tokens = 40;
  // Shards of the full-attention group's LCM blocks.
  int32_t shards = 1;
  // Device pages each seed takes away from `device_pages`, times the seed modulo 3.
  int32_t page_spread = 10;
  // Tight configurations run longer, so that a stall or a request left waiting shows.
  int32_t step_factor = 1;
  // One request in this many asks for as many tokens as the size limit allows.
  int32_t near_limit_share = 60;
  // Every request has a limit of new tokens of its own: only the last resort retracts one.
  bool bounded_output = false;
};

inline void PrintTo(const DriverCase& c, std::ostream* out) { *out << c.name; }

constexpr int32_t kDriverGranularity = 8;

inline SchedulerConfig DriverConfig(const DriverCase& c) {
  SchedulerConfig config;
  config.prefix_granularity = kDriverGranularity;
  config.num_device_pages = c.device_pages;
  config.num_host_pages = c.host ? 40 : 0;
  config.disable_l2_cache = !c.host;
  config.enable_l3_storage = c.storage;
  config.enable_kv_cache_events = true;
  config.enable_mixed_prefill_decode = c.mixed;
  config.overlap_schedule_depth = c.overlap;
  config.decode_input_tokens = c.decode_input_tokens;
  config.max_scheduled_tokens = c.max_scheduled_tokens;
  config.max_batch_size = c.max_batch_size;
  config.role = c.role;
  config.cache_groups = {FullGroup("full", 4, 2)};
  config.cache_groups.front().shard_count = c.shards;
  if (c.sliding) {
    config.cache_groups.push_back(SlidingGroup("swa", 8, 16));
    config.cache_groups.back().replayable = c.replayable;
  }
  config.prefix_replay_tokens = c.prefix_replay_tokens;
  config.disable_prefix_cache = c.no_prefix_cache;
  if (c.state) {
    config.cache_groups.push_back(StateGroup("ssm", 8));
  }
  return config;
}

// The pages a row names, without the -1 fill.
inline std::vector<int32_t> Unpadded(const std::vector<int32_t>& row) {
  std::vector<int32_t> ids = row;
  while (!ids.empty() && ids.back() == -1) {
    ids.pop_back();
  }
  return ids;
}

// Whether a kernel page id names an occupied page of the pool bound to the group.
inline bool LivePage(const Scheduler& scheduler, const BlockPool& pool, std::size_t group,
                     int32_t page_id) {
  const int32_t packing = scheduler.Config().cache_groups[group].cache_blocks_per_lcm_block;
  const int32_t lcm = (page_id - 1) / packing + 1;
  const int32_t slot = (page_id - 1) % packing;
  if (page_id < 1 || lcm > pool.NumLcmBlocks()) {
    return false;
  }
  const BlockPool::LcmBlock& block = pool.lcmBlock(lcm);
  return block.bound && block.group == group && block.occupied[static_cast<std::size_t>(slot)];
}

inline bool LiveDevicePage(const Scheduler& scheduler, std::size_t group, int32_t page_id) {
  return LivePage(scheduler, scheduler.DevicePool(), group, page_id);
}

inline bool IndexedDevicePage(const Scheduler& scheduler, std::size_t group, int32_t page_id) {
  const int32_t packing = scheduler.Config().cache_groups[group].cache_blocks_per_lcm_block;
  const CacheBlockLocation location{(page_id - 1) / packing + 1, (page_id - 1) % packing};
  return scheduler.Coordinator().groups()[group].index.FindAt(scheduler.DevicePool(), location) !=
         nullptr;
}

inline std::size_t GroupOf(const Scheduler& scheduler, const std::string& group_id) {
  const auto& groups = scheduler.Config().cache_groups;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].group_id == group_id) {
      return i;
    }
  }
  ADD_FAILURE() << "unknown group id " << group_id;
  return 0;
}

inline std::vector<std::string> GroupIds(const Scheduler& scheduler) {
  std::vector<std::string> ids;
  for (const CacheGroupConfig& group : scheduler.Config().cache_groups) {
    ids.push_back(group.group_id);
  }
  return ids;
}

// The specs of the scheduler's cache groups, in group order.
inline std::vector<CacheGroupSpec> GroupSpecs(const Scheduler& scheduler) {
  std::vector<CacheGroupSpec> specs;
  for (const CacheGroup& group : scheduler.Coordinator().groups()) {
    specs.push_back(group.spec);
  }
  return specs;
}

// The block-table rows of operation i, in group order, without the padding.
inline std::vector<std::vector<int32_t>> RowsOf(const Scheduler& scheduler,
                                                const ForwardBatch& batch, std::size_t i) {
  std::vector<std::vector<int32_t>> rows;
  for (const std::string& group_id : GroupIds(scheduler)) {
    rows.push_back(Unpadded(batch.block_tables.at(group_id)[i]));
  }
  return rows;
}

// A row's page ids, separated by spaces, for a failure message.
inline std::string DescribeRow(const std::vector<int32_t>& row) {
  std::string text;
  for (const int32_t page : row) {
    text += (text.empty() ? "" : " ") + std::to_string(page);
  }
  return text;
}

// Whether a state, by name, is one of the forward states.
inline bool ForwardStateName(std::string_view state) {
  return state == "Prefilling" || state == "RemotePrefilling" || state == "PrefillAwaitingResult" ||
         state == "PrefillDone" || state == "Decoding";
}

// Every row of the batch names exactly the pages of its request's tables, each a live page.
// Collects the (group, page) pairs the batch names.
inline void CheckBatchTables(const Scheduler& scheduler, const ForwardBatch& batch,
                             const char* label, std::set<std::pair<std::size_t, int32_t>>& named) {
  const std::vector<std::string> ids = GroupIds(scheduler);
  for (const auto& [group_id, rows] : batch.block_tables) {
    const std::vector<int32_t>& flat = batch.flat_block_tables.at(group_id);
    const std::size_t width = rows.empty() ? 0 : rows.front().size();
    ASSERT_EQ(flat.size(), rows.size() * width) << label << " group " << group_id;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      ASSERT_EQ(rows[r].size(), width) << label << " group " << group_id << " row " << r;
      ASSERT_TRUE(std::equal(rows[r].begin(), rows[r].end(), flat.begin() + r * width))
          << label << " group " << group_id << ": flat buffer differs from row " << r;
    }
  }
  for (std::size_t i = 0; i < batch.request_ids.size(); ++i) {
    const std::string& id = batch.request_ids[i];
    const Request* request = scheduler.FindRequest(id);
    ASSERT_NE(request, nullptr) << label << ": operation for unknown request " << id;
    ASSERT_TRUE(InForwardState(*request))
        << label << ": operation for " << id << " in state " << request->StateName();
    const auto expected = BuildBlockTables(scheduler.Coordinator(),
                                           request->forwardResources("driver").block_tables, ids);
    for (const auto& [group_id, rows] : batch.block_tables) {
      ASSERT_EQ(rows.size(), batch.request_ids.size()) << label << " group " << group_id;
      const std::vector<int32_t> row = Unpadded(rows[i]);
      ASSERT_EQ(row, expected.at(group_id)) << label << ": row of " << id << " in group "
                                            << group_id << " differs from the request's table";
      const std::size_t group = GroupOf(scheduler, group_id);
      for (const int32_t page : row) {
        if (page == 0) {
          continue;
        }
        ASSERT_TRUE(LiveDevicePage(scheduler, group, page))
            << label << ": page " << page << " of " << id << " in group " << group_id
            << " is not a live page";
        named.emplace(group, page);
      }
    }
  }
}

// Per block hash, announced and withdrawn must alternate, starting with an announcement.
class KvLedger {
 public:
  void Take(std::vector<KvEvent> events, int32_t granularity) {
    for (KvEvent& event : events) {
      if (const auto* stored = std::get_if<KvBlockStoredEvent>(&event)) {
        ASSERT_EQ(stored->block_hashes.size(), 1u);
        ASSERT_EQ(stored->block_size, granularity);
        ASSERT_EQ(stored->token_ids.size(), static_cast<std::size_t>(granularity));
        const uint64_t hash = stored->block_hashes.front();
        ASSERT_EQ(HashKvBlock(stored->token_ids, stored->parent_block_hash), hash)
            << "stored event's block hash does not chain its tokens to its parent";
        ASSERT_FALSE(announced_[hash]) << "block " << hash << " announced twice";
        announced_[hash] = true;
        ++stored_;
      } else {
        const auto& removed = std::get<KvBlockRemovedEvent>(event);
        ASSERT_EQ(removed.block_hashes.size(), 1u);
        const uint64_t hash = removed.block_hashes.front();
        ASSERT_TRUE(announced_[hash]) << "block " << hash << " withdrawn without announcement";
        announced_[hash] = false;
        ++removed_;
      }
    }
  }

  // Every hash announced and not withdrawn since.
  std::vector<uint64_t> AnnouncedHashes() const {
    std::vector<uint64_t> hashes;
    for (const auto& [hash, on] : announced_) {
      if (on) {
        hashes.push_back(hash);
      }
    }
    return hashes;
  }

  bool IsAnnounced(uint64_t hash) const {
    const auto it = announced_.find(hash);
    return it != announced_.end() && it->second;
  }

  int64_t Announced() const {
    int64_t n = 0;
    for (const auto& [hash, on] : announced_) {
      n += on ? 1 : 0;
    }
    return n;
  }
  int64_t stored() const { return stored_; }
  int64_t removed() const { return removed_; }

 private:
  std::unordered_map<uint64_t, bool> announced_;
  int64_t stored_ = 0;
  int64_t removed_ = 0;
};

// The content hash behind each KV-event block hash, learnt from the requests' own pages.
class BlockNames {
 public:
  void Learn(const Scheduler& scheduler) {
    const int32_t g = scheduler.Config().prefix_granularity;
    for (const auto& request : scheduler.Requests()) {
      Chain& chain = chains_[request->request_id];
      const std::vector<std::span<const int32_t>> pages = request->tokens.FullPrefixPages(g, false);
      const auto known = static_cast<int32_t>(chain.content.size());
      const auto full = static_cast<int32_t>(pages.size());
      if (full <= known) {
        continue;
      }
      const std::vector<std::string> fresh = AdvancePrefixHashes(
          pages, known, known == 0 ? std::string() : chain.content.back(), full);
      for (int32_t i = known; i < full; ++i) {
        const std::optional<uint64_t> parent =
            i == 0 ? std::nullopt : std::optional<uint64_t>(chain.blocks.back());
        chain.blocks.push_back(HashKvBlock(pages[static_cast<std::size_t>(i)], parent));
        chain.content.push_back(fresh[static_cast<std::size_t>(i - known)]);
        content_of_.emplace(chain.blocks.back(), chain.content.back());
      }
    }
  }

  // Every (block hash, content hash) pair learnt.
  const std::unordered_map<uint64_t, std::string>& All() const { return content_of_; }

  const std::string* ContentOf(uint64_t block_hash) const {
    const auto it = content_of_.find(block_hash);
    return it == content_of_.end() ? nullptr : &it->second;
  }

 private:
  struct Chain {
    std::vector<std::string> content;
    std::vector<uint64_t> blocks;
  };
  std::unordered_map<std::string, Chain> chains_;
  std::unordered_map<uint64_t, std::string> content_of_;
};

// A running request's window and tables, for the message of a check that failed on it.
inline std::string DescribeRequest(const Scheduler& scheduler, const Request& request) {
  std::ostringstream out;
  out << request.request_id << " " << request.StateName() << " tokens "
      << request.tokens.tokens.size() << " target " << request.tokens.prefill_target << " max_new "
      << request.max_new_tokens << " retractions " << request.num_retractions;
  if (!InForwardState(request)) {
    return out.str();
  }
  std::visit(
      [&](const auto& state) {
        if constexpr (requires { state.window; }) {
          out << " window " << state.window.start << "+" << state.window.length << " replay "
              << state.window.replay;
        }
        if constexpr (requires { state.reserve_tokens; }) {
          out << " reserve " << state.reserve_tokens;
        }
      },
      request.state);
  const fsm::ForwardResources& resources = request.forwardResources("driver");
  out << " in flight " << resources.forwards_in_flight << " hashed "
      << resources.cache_progress.page_hashes.size();
  for (std::size_t g = 0; g < resources.block_tables.size(); ++g) {
    const BlockTable& table = resources.block_tables[g];
    out << "; " << scheduler.Config().cache_groups[g].group_id << ": " << table.blocks.size()
        << " pages, " << table.leading_null_blocks << " null, " << table.reserved_tokens
        << " spare, " << scheduler.Coordinator().GroupAvailablePages(static_cast<int32_t>(g))
        << " available";
  }
  return out.str();
}

// What an event refused or ignored must leave as it was.
inline std::string Snapshot(const Scheduler& scheduler) {
  std::ostringstream out;
  const std::vector<std::string> ids = GroupIds(scheduler);
  for (const auto& request : scheduler.Requests()) {
    out << request->request_id << ':' << request->StateName() << ':'
        << request->tokens.tokens.size() << ':' << request->tokens.prefill_target;
    if (InForwardState(*request)) {
      const fsm::ForwardResources& resources = request->forwardResources("driver");
      out << ":f" << resources.forwards_in_flight;
      for (const auto& [group, pages] :
           BuildBlockTables(scheduler.Coordinator(), resources.block_tables, ids)) {
        out << ':' << group;
        for (const int32_t page : pages) {
          out << ',' << page;
        }
      }
    }
    out << '\n';
  }
  out << "device " << scheduler.DevicePool().NumEmptyLcmBlocks() << " host "
      << scheduler.HostPool().NumEmptyLcmBlocks() << " available "
      << scheduler.Coordinator().NumAvailableLcmBlocks() << " write-backs "
      << scheduler.TransferManager().writeBacksInFlight().size() << " load-backs "
      << scheduler.TransferManager().loadBacksInFlight().size() << " pending "
      << scheduler.PendingWriteBacks().size() << " stores "
      << scheduler.Coordinator().pendingStores().size() << '\n';
  return out.str();
}

}  // namespace vantrel::testing
