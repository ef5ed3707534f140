// Seeded random operations over the whole KV cache, checking the books after every step: every
// page free or held, available-block counts that agree with a recount, no pinned entry lost, the
// listener's balance, and both pools empty again once everything is let go.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "cache/prefix/prefix_hasher.h"
#include "cache/tier/transfer_manager.h"

namespace vantrel {
namespace {

struct DriverConfig {
  const char* name;
  std::vector<CacheGroupSpec> specs;
  int32_t device_blocks;
  int32_t host_blocks;  // -1: host tier off
  bool storage_keys;
};

CacheGroupSpec Full(int32_t page, int32_t packing = 1) {
  return {AttnKind::kFullAttention, 0, false, packing, page, 1};
}
CacheGroupSpec Sliding(int32_t page, int32_t window, bool replayable = false) {
  return {AttnKind::kSlidingWindow, window, replayable, 2, page, 1};
}
CacheGroupSpec State(int32_t page) { return {AttnKind::kMambaState, 0, false, 1, page, 1}; }

constexpr int32_t kGranularity = 16;

struct LiveRequest {
  std::vector<int32_t> tokens;
  std::vector<std::string> hashes;
  std::vector<BlockTable> tables;
  uint64_t epoch = 0;
};

using EntryId =
    std::tuple<int /*tier*/, uint32_t /*group*/, int32_t, int32_t, std::string, int32_t>;

class Driver {
 public:
  Driver(const DriverConfig& config, uint32_t seed)
      : config_(config),
        rng_(seed),
        device_(config.device_blocks, Packings(config.specs)),
        host_(config.host_blocks < 0 ? 0 : config.host_blocks, Packings(config.specs)),
        coordinator_(MakeCoordinator(config.specs, kGranularity, device_, config.storage_keys,
                                     config.host_blocks < 0 ? nullptr : &host_,
                                     config.host_blocks >= 0)),
        transfers_(coordinator_) {
    coordinator_.mutation_listener = [this](const CacheKey&, CacheCoordinator::CacheMutation m) {
      (m == CacheCoordinator::CacheMutation::kStored ? stored_ : evicted_) += 1;
    };
    // A few shared prefixes, so that requests hit each other's pages.
    for (int p = 0; p < 3; ++p) {
      std::vector<int32_t> prefix(static_cast<size_t>(kGranularity * (2 + p * 2)));
      for (int32_t& t : prefix) {
        t = static_cast<int32_t>(rng_() % 50000) - 1000;
      }
      prefixes_.push_back(std::move(prefix));
    }
  }

  static std::vector<int> Packings(const std::vector<CacheGroupSpec>& specs) {
    std::vector<int> out;
    for (const CacheGroupSpec& s : specs) {
      out.push_back(s.cache_blocks_per_lcm_block);
    }
    return out;
  }

  void Run(int operations) {
    for (int step = 0; step < operations; ++step) {
      const auto pinned = PinnedEntries();
      const int op = static_cast<int>(rng_() % 100);
      bool failed_load = false;
      if (op < 25) {
        Admit();
      } else if (op < 40) {
        Publish();
      } else if (op < 52) {
        FreeOne();
      } else if (op < 57) {
        Trim();
      } else if (op < 67) {
        if (HostOn()) {
          StartStores();
        }
      } else if (op < 77) {
        CompleteWriteBack();
      } else if (op < 87) {
        failed_load = CompleteLoad();
      } else if (op < 92) {
        Clear();
      } else if (op < 96) {
        if (HostOn()) {
          coordinator_.QueueCachedBlocksForStore(RandomHashes());
        }
      } else {
        if (config_.storage_keys) {
          const std::vector<CacheKey> keys = coordinator_.ExpandPrefixKeys(RandomHashes());
          coordinator_.RegisterStorageKeys(keys);
        }
      }
      SCOPED_TRACE("after operation " + std::to_string(step) + " (kind " + std::to_string(op) +
                   ")");
      CheckBooks(pinned, failed_load);
      if (::testing::Test::HasFatalFailure()) {
        return;
      }
    }
    Drain();
    std::fprintf(stderr,
                 "[driver] admitted %d refused %d short %d loads %d failed loads %d write-backs %d "
                 "clears %d stored %lld evicted %lld\n",
                 admitted_, refused_, short_of_plan_, loads_started_, failed_loads_,
                 write_backs_started_, clears_, static_cast<long long>(stored_),
                 static_cast<long long>(evicted_));
  }

 private:
  bool HostOn() const { return config_.host_blocks >= 0; }

  std::vector<std::string> RandomHashes() {
    const std::vector<int32_t>& prefix = prefixes_[rng_() % prefixes_.size()];
    return HashesOf(prefix);
  }

  static std::vector<std::string> HashesOf(const std::vector<int32_t>& tokens) {
    std::vector<std::span<const int32_t>> pages;
    for (size_t i = 0; i + kGranularity <= tokens.size(); i += kGranularity) {
      pages.emplace_back(tokens.data() + i, kGranularity);
    }
    return ComputePrefixHashes(pages, "");
  }

  void Admit() {
    LiveRequest r;
    r.tokens = prefixes_[rng_() % prefixes_.size()];
    const int extra = static_cast<int>(rng_() % (2 * kGranularity + 5));
    for (int i = 0; i < extra; ++i) {
      r.tokens.push_back(static_cast<int32_t>(rng_() % 1000));
    }
    r.hashes = HashesOf(r.tokens);
    r.tables.resize(config_.specs.size());
    CacheCoordinator::PrefixProbe probe = coordinator_.ProbePrefix(r.hashes);
    const int32_t hit = std::max(probe.device.hit_tokens, probe.host.hit_tokens);
    const int32_t prompt = static_cast<int32_t>(r.tokens.size());
    std::vector<GroupDemand> demands(config_.specs.size());
    for (size_t g = 0; g < demands.size(); ++g) {
      demands[g].table = &r.tables[g];
      demands[g].tokens = prompt - hit;
      demands[g].reserve_tokens = static_cast<int32_t>(rng_() % 8);
    }
    const uint64_t epoch_before = coordinator_.accessEpoch();
    std::optional<CacheCoordinator::AdmissionResult> result =
        coordinator_.Admit(std::move(probe), demands, RequestProgress{}, std::nullopt);
    if (!result) {
      ++refused_;
      EXPECT_EQ(coordinator_.accessEpoch(), epoch_before);
      for (const BlockTable& t : r.tables) {
        EXPECT_TRUE(t.blocks.empty());
      }
      return;
    }
    // Outside-storage hits that found no host page leave the admission short of its plan; the
    // tables then do not cover the prompt, so give everything back, as the scheduler does.
    if (std::max(result->device_hit_tokens, result->host_hit_tokens) < hit) {
      ++short_of_plan_;
      coordinator_.Free(r.tables);
      return;
    }
    r.epoch = result->access_epoch;
    ++admitted_;
    if (!result->transfers.empty()) {
      ++loads_started_;
      loads_.push_back(transfers_.StartPrefixLoad(std::move(result->transfers)).op_id);
    }
    requests_.push_back(std::move(r));
  }

  LiveRequest* RandomRequest() {
    if (requests_.empty()) {
      return nullptr;
    }
    return &requests_[rng_() % requests_.size()];
  }

  void Publish() {
    LiveRequest* r = RandomRequest();
    if (r == nullptr || r->hashes.empty()) {
      return;
    }
    std::vector<int32_t> boundaries{static_cast<int32_t>(r->hashes.size()) * kGranularity};
    CompletedPages pages;
    pages.page_hashes = r->hashes;
    pages.first_unpublished_page = static_cast<int32_t>(rng_() % r->hashes.size());
    pages.boundary_kind = static_cast<CacheBoundaryKind>(rng_() % 3);
    pages.store_on_publish = (rng_() % 2) == 0;
    pages.state_boundaries = boundaries;
    RequestProgress progress;
    progress.completed_pages = pages;
    progress.computed_tokens = static_cast<int32_t>(r->tokens.size());
    coordinator_.CacheCompletedBlocks(r->tables, progress, r->epoch);
  }

  void FreeOne() {
    if (requests_.empty()) {
      return;
    }
    const size_t i = rng_() % requests_.size();
    coordinator_.Free(requests_[i].tables);
    for (const BlockTable& t : requests_[i].tables) {
      EXPECT_TRUE(t.blocks.empty());
    }
    requests_.erase(requests_.begin() + static_cast<long>(i));
  }

  void Trim() {
    LiveRequest* r = RandomRequest();
    if (r != nullptr) {
      coordinator_.ReclaimExpired(r->tables, static_cast<int32_t>(r->tokens.size()));
    }
  }

  void StartStores() {
    const StoreSourceGuard guard =
        (rng_() % 2) == 0 ? StoreSourceGuard::kPinned : StoreSourceGuard::kBestEffort;
    std::optional<WriteBackOperation> op = transfers_.StartPendingStores(guard);
    if (op) {
      ++write_backs_started_;
      write_backs_.push_back(op->op_id);
    }
  }

  static std::optional<uint32_t> TakeRandom(std::vector<uint32_t>& ids, std::mt19937& rng) {
    if (ids.empty()) {
      return std::nullopt;
    }
    const size_t i = rng() % ids.size();
    const uint32_t id = ids[i];
    ids.erase(ids.begin() + static_cast<long>(i));
    return id;
  }

  void CompleteWriteBack() {
    if (auto id = TakeRandom(write_backs_, rng_)) {
      transfers_.CompleteWriteBack(*id);
    }
  }

  bool CompleteLoad() {
    if (auto id = TakeRandom(loads_, rng_)) {
      const bool success = (rng_() % 4) != 0;
      transfers_.CompleteLoadBack(*id, success);
      failed_loads_ += success ? 0 : 1;
      return !success;
    }
    return false;
  }

  void Clear() {
    const bool with_host = HostOn() && (rng_() % 2) == 0;
    const bool cleared = with_host ? coordinator_.ClearCache() : coordinator_.ClearDeviceCache();
    if (cleared) {
      ++clears_;
      EXPECT_EQ(IndexedEntries(device_), 0u);
      EXPECT_TRUE(coordinator_.pendingStores().empty());
      EXPECT_TRUE(coordinator_.storageKeys().empty());
      if (with_host) {
        EXPECT_EQ(IndexedEntries(host_), 0u);
      }
    }
  }

  size_t IndexedEntries(const BlockPool& pool) const {
    size_t n = 0;
    for (const CacheGroup& group : coordinator_.groups()) {
      if (const auto* entries = group.index.Entries(pool)) {
        n += entries->entries.size();
      }
    }
    return n;
  }

  std::vector<EntryId> PinnedEntries() const {
    std::vector<EntryId> out;
    for (int tier = 0; tier < 2; ++tier) {
      const BlockPool& pool = tier == 0 ? device_ : host_;
      for (const CacheGroup& group : coordinator_.groups()) {
        if (const auto* entries = group.index.Entries(pool)) {
          for (const auto& e : entries->entries) {
            if (e.block.use_count() > 1) {
              out.emplace_back(tier, group.index.group_id(), e.block->location().lcm_block_id,
                               e.block->location().slot, e.key.content_hash, e.key.page_offset);
            }
          }
        }
      }
    }
    return out;
  }

  void CheckPool(const BlockPool& pool, const char* name) {
    SCOPED_TRACE(name);
    std::vector<uint64_t> free_slots(config_.specs.size(), 0);
    std::vector<bool> queued(static_cast<size_t>(pool.NumLcmBlocks()) + 1, false);
    for (const int32_t id : pool.freeParentQueue()) {
      ASSERT_FALSE(queued[static_cast<size_t>(id)]) << "LCM block queued twice: " << id;
      queued[static_cast<size_t>(id)] = true;
    }
    for (int32_t id = 1; id <= pool.NumLcmBlocks(); ++id) {
      const BlockPool::LcmBlock& block = pool.lcmBlock(id);
      ASSERT_EQ(block.bound, !queued[static_cast<size_t>(id)]) << "LCM block " << id;
      if (!block.bound) {
        ASSERT_EQ(block.occupied_count, 0u);
        continue;
      }
      uint32_t count = 0;
      for (const auto flag : block.occupied) {
        count += flag ? 1 : 0;
      }
      ASSERT_EQ(count, block.occupied_count) << "LCM block " << id;
      ASSERT_GT(count, 0u) << "bound LCM block without pages: " << id;
      ASSERT_EQ(block.occupied.size(),
                static_cast<size_t>(config_.specs[block.group].cache_blocks_per_lcm_block));
      free_slots[block.group] += block.occupied.size() - count;
    }
    for (uint32_t g = 0; g < free_slots.size(); ++g) {
      ASSERT_EQ(pool.placement(g).free_slots, free_slots[g]) << "group " << g;
    }
  }

  // Free LCM blocks plus those holding only unpinned cached pages of their group.
  int32_t RecountAvailable() const {
    int32_t available = 0;
    for (int32_t id = 1; id <= device_.NumLcmBlocks(); ++id) {
      const BlockPool::LcmBlock& block = device_.lcmBlock(id);
      if (!block.bound) {
        ++available;
        continue;
      }
      bool releasable = true;
      for (size_t slot = 0; slot < block.occupied.size() && releasable; ++slot) {
        if (!block.occupied[slot]) {
          continue;
        }
        const auto* entry = coordinator_.groups()[block.group].index.FindAt(
            device_, CacheBlockLocation{id, static_cast<int32_t>(slot)});
        releasable = entry != nullptr && entry->block.use_count() == 1;
      }
      available += releasable ? 1 : 0;
    }
    return available;
  }

  void CheckBooks(const std::vector<EntryId>& pinned_before, bool failed_load) {
    CheckPool(device_, "device pool");
    CheckPool(host_, "host pool");
    ASSERT_EQ(coordinator_.NumAvailableLcmBlocks(), RecountAvailable());
    ASSERT_EQ(stored_ - evicted_, static_cast<int64_t>(IndexedEntries(device_)));
    // Every page a request holds is a live page of its group.
    for (const LiveRequest& r : requests_) {
      for (size_t g = 0; g < r.tables.size(); ++g) {
        for (const CacheBlockRef& block : r.tables[g].blocks) {
          if (!block) {
            continue;
          }
          ASSERT_TRUE(block.IsOwnedBy(device_));
          const BlockPool::LcmBlock& lcm = device_.lcmBlock(block->location().lcm_block_id);
          ASSERT_TRUE(lcm.bound && lcm.group == g);
          ASSERT_TRUE(lcm.occupied[static_cast<size_t>(block->location().slot)]);
        }
      }
    }
    // Nothing pinned was evicted (a failed load may withdraw its own device destinations).
    for (const EntryId& id : pinned_before) {
      const auto& [tier, group, lcm, slot, hash, offset] = id;
      if (tier == 0 && failed_load) {
        continue;
      }
      const BlockPool& pool = tier == 0 ? device_ : host_;
      const auto* entry = coordinator_.groups()[group].index.FindAt(pool, {lcm, slot});
      ASSERT_NE(entry, nullptr) << "pinned entry evicted: tier " << tier << " group " << group
                                << " block " << lcm << " slot " << slot;
      ASSERT_EQ(entry->key.content_hash, hash);
      ASSERT_EQ(entry->key.page_offset, offset);
    }
  }

  void Drain() {
    for (LiveRequest& r : requests_) {
      coordinator_.Free(r.tables);
    }
    requests_.clear();
    for (const uint32_t id : write_backs_) {
      transfers_.CompleteWriteBack(id);
    }
    for (const uint32_t id : loads_) {
      transfers_.CompleteLoadBack(id, true);
    }
    write_backs_.clear();
    loads_.clear();
    ASSERT_FALSE(transfers_.HasTransfersInFlight());
    ASSERT_TRUE(HostOn() ? coordinator_.ClearCache() : coordinator_.ClearDeviceCache());
    EXPECT_EQ(device_.NumEmptyLcmBlocks(), device_.NumLcmBlocks());
    EXPECT_EQ(host_.NumEmptyLcmBlocks(), host_.NumLcmBlocks());
    EXPECT_EQ(stored_, evicted_);
  }

  const DriverConfig& config_;
  std::mt19937 rng_;
  BlockPool device_;
  BlockPool host_;
  CacheCoordinator coordinator_;
  TierTransferManager transfers_;
  std::vector<std::vector<int32_t>> prefixes_;
  std::vector<LiveRequest> requests_;
  std::vector<uint32_t> write_backs_;
  std::vector<uint32_t> loads_;
  int64_t stored_ = 0;
  int64_t evicted_ = 0;
  int admitted_ = 0;
  int refused_ = 0;
  int short_of_plan_ = 0;
  int loads_started_ = 0;
  int failed_loads_ = 0;
  int write_backs_started_ = 0;
  int clears_ = 0;
};

class KvCacheDriverTest : public ::testing::TestWithParam<DriverConfig> {};

TEST_P(KvCacheDriverTest, RandomOperationsKeepTheBooks) {
  const DriverConfig& config = GetParam();
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    // Printed first so that even a fatal abort names its seed.
    std::fprintf(stderr, "[driver] config %s seed %u\n", config.name, seed);
    SCOPED_TRACE("config " + std::string(config.name) + " seed " + std::to_string(seed));
    Driver driver(config, seed);
    driver.Run(1000);
    if (HasFailure()) {
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Configs, KvCacheDriverTest,
    ::testing::Values(
        DriverConfig{"full_host", {Full(16)}, 12, 8, false},
        DriverConfig{"full_no_host", {Full(16, 4)}, 6, -1, false},
        DriverConfig{"mixed_host_l3", {Full(16, 2), Sliding(8, 24), State(16)}, 16, 10, true},
        DriverConfig{"mixed_replay_no_host",
                     {Full(8, 2), Sliding(16, 16, true), Sliding(8, 20)},
                     14,
                     -1,
                     false},
        DriverConfig{"mixed_host_no_l3", {Full(16), Sliding(16, 32), State(16)}, 18, 6, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel
