// Seeded random operations over the whole KV cache, checking the books after every step: every
// page free or held, available-block counts that agree with a recount, no pinned entry lost, the
// listener's balance, and both pools empty again once everything is let go.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "test_support/pin_order_check.h"

namespace vantrel {
namespace {

// One parameter set: the group specs, the device and host LCM block counts, and whether storage
// keys are on.
struct DriverConfig {
  const char* name;
  std::vector<CacheGroupSpec> specs;
  int32_t device_blocks;
  int32_t host_blocks;  // -1: host tier off
  bool storage_keys;
};

// Spec builders. Packing is the pages per LCM block, which Packings hands to both pools.
CacheGroupSpec Full(int32_t page, int32_t packing = 1, int32_t shards = 1) {
  return {AttnKind::kFullAttention, 0, false, packing, page, shards};
}
CacheGroupSpec Sliding(int32_t page, int32_t window, bool replayable = false, int32_t packing = 2,
                       int32_t shards = 1) {
  return {AttnKind::kSlidingWindow, window, replayable, packing, page, shards};
}
CacheGroupSpec State(int32_t page, int32_t packing = 1, int32_t shards = 1) {
  return {AttnKind::kMambaState, 0, false, packing, page, shards};
}

// Tokens per hashed prefix page. HashesOf cuts token lists into pages of this size.
constexpr int32_t kGranularity = 16;

struct LiveRequest {
  std::vector<int32_t> tokens;
  std::vector<std::string> hashes;
  std::vector<BlockTable> tables;
  // The access epoch returned by the admission. Later chunks and publishes pass it back.
  uint64_t epoch = 0;
  // Tokens whose pages the last admission granted and that have been computed since; prefix
  // pages published so far.
  int32_t computed = 0;
  int32_t published_pages = 0;
};

using EntryId =
    std::tuple<int /*tier*/, uint32_t /*group*/, int32_t, int32_t, std::string, int32_t>;

// Owns both pools, the coordinator and the transfer manager. Run draws one random operation per
// step and then checks the books against a snapshot of pinned entries taken before that operation.
// Drain lets everything go at the end and checks that both pools are empty again.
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
    // Counts index stores and evictions. CheckBooks requires the difference to equal the number of
    // device index entries.
    coordinator_.mutation_listener = [this](const CacheKey&, CacheCoordinator::CacheMutation m) {
      (m == CacheCoordinator::CacheMutation::kStored ? stored_ : evicted_) += 1;
    };
    // A few shared prefixes, so that requests hit each other's pages.
    for (int p = 0; p < 3; ++p) {
      // Prefixes of 32, 64 and 96 tokens, that is 2, 4 and 6 pages, with tokens drawn from -1000
      // to 48999.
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
      // Taken before the operation, so CheckBooks can tell which pinned entries the operation
      // removed.
      const auto pinned = PinnedEntries();
      // Percent ranges: 20 admit, 8 next chunk, 12 publish, 12 free, 5 trim, 10 start stores, 10
      // finish write-backs, 10 finish loads, 5 clear, 4 queue stores, 4 register keys.
      const int op = static_cast<int>(rng_() % 100);
      std::vector<EntryId> released;
      if (op < 20) {
        Admit();
      } else if (op < 28) {
        released = NextChunk();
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
        released = CompleteLoad();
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
      CheckBooks(pinned, released);
      // Stops at the first fatal failure, so later steps do not run on broken state.
      if (::testing::Test::HasFatalFailure()) {
        return;
      }
    }
    Drain();
    std::fprintf(stderr,
                 "[driver] admitted %d (decode probes %d, sparse %d) refused %d short %d chunks %d "
                 "(refused %d) loads %d failed loads %d write-backs %d clears %d stored %lld "
                 "evicted %lld\n",
                 admitted_, decode_probes_, sparse_admissions_, refused_, short_of_plan_, chunks_,
                 refused_chunks_, loads_started_, failed_loads_, write_backs_started_, clears_,
                 static_cast<long long>(stored_), static_cast<long long>(evicted_));
  }

 private:
  bool HostOn() const { return config_.host_blocks >= 0; }

  std::vector<std::string> RandomHashes() {
    const std::vector<int32_t>& prefix = prefixes_[rng_() % prefixes_.size()];
    return HashesOf(prefix);
  }

  static std::vector<std::string> HashesOf(const std::vector<int32_t>& tokens) {
    std::vector<std::span<const int32_t>> pages;
    // Only full pages get a hash. For example, 40 tokens give 2 hashes, and the last 8 tokens are
    // left out.
    for (size_t i = 0; i + kGranularity <= tokens.size(); i += kGranularity) {
      pages.emplace_back(tokens.data() + i, kGranularity);
    }
    return ComputePrefixHashes(pages, "");
  }

  void Admit() {
    LiveRequest r;
    r.tokens = prefixes_[rng_() % prefixes_.size()];
    // Up to 36 extra tokens after a shared prefix, so requests share some pages but not all.
    const int extra = static_cast<int>(rng_() % (2 * kGranularity + 5));
    for (int i = 0; i < extra; ++i) {
      r.tokens.push_back(static_cast<int32_t>(rng_() % 1000));
    }
    r.hashes = HashesOf(r.tokens);
    r.tables.resize(config_.specs.size());
    // A decode worker probes only the device, leaving state groups to the transfer.
    const bool decode_probe = rng_() % 4 == 0;
    CacheCoordinator::PrefixProbe probe = decode_probe
                                              ? coordinator_.ProbeDecodeDevicePrefix(r.hashes)
                                              : coordinator_.ProbePrefix(r.hashes);
    // The larger of the device and host hits. The demand covers only the prompt tokens past it.
    const int32_t hit = std::max(probe.device.hit_tokens, probe.host.hit_tokens);
    const int32_t prompt = static_cast<int32_t>(r.tokens.size());
    std::vector<GroupDemand> demands(config_.specs.size());
    bool sparse = false;
    for (size_t g = 0; g < demands.size(); ++g) {
      demands[g].table = &r.tables[g];
      demands[g].tokens = prompt - hit;
      demands[g].reserve_tokens = static_cast<int32_t>(rng_() % 8);
      const CacheGroupSpec& spec = config_.specs[g];
      // Full-attention and replayable groups always take the plain demand. Other groups get a
      // sparse suffix one time in three, and the draw happens only for them.
      if (spec.kind == AttnKind::kFullAttention || spec.replayable || rng_() % 3 != 0) {
        continue;
      }
      // Only the tail of the prompt, past every page the hits will put in the table.
      const size_t host_flags = g < probe.host.groups.size() ? probe.host.groups[g].hits.size() : 0;
      const int32_t claimed = static_cast<int32_t>(probe.device.groups[g].hits.size() + host_flags);
      // The index of the last page the prompt plus reserve reaches. For example, prompt 40 and
      // reserve 3 at 8 tokens per page give 42 / 8 = 5.
      const int32_t last = (prompt + demands[g].reserve_tokens - 1) / spec.block_granularity;
      if (prompt > 0 && claimed <= last) {
        demands[g].tokens = prompt;
        demands[g].sparse_suffix =
            SparseSuffix{claimed + static_cast<int32_t>(rng_() % (last - claimed + 1))};
        sparse = true;
      }
    }
    // A refused admission must leave the access epoch and every table untouched.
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
    // The whole prompt counts as computed, as if its prefill had run.
    r.epoch = result->access_epoch;
    r.computed = prompt;
    ++admitted_;
    decode_probes_ += decode_probe ? 1 : 0;
    sparse_admissions_ += sparse ? 1 : 0;
    if (!result->transfers.empty()) {
      ++loads_started_;
      // Load-backs are tracked by op id until CompleteLoad or Drain finishes them.
      loads_.push_back(transfers_.StartPrefixLoad(std::move(result->transfers)).op_id);
    }
    requests_.push_back(std::move(r));
  }

  // The pointer is valid only until requests_ changes. Each caller uses it before any erase.
  LiveRequest* RandomRequest() {
    if (requests_.empty()) {
      return nullptr;
    }
    return &requests_[rng_() % requests_.size()];
  }

  // A later prefill chunk or a decode step of a running request: new tokens, the pages that
  // the last admission's tokens completed published, and windows applied at the computed count.
  // Returns the cached pages that only the request's table and the index held at positions
  // leaving a window: the one kind of pinned page an admission may evict.
  std::vector<EntryId> NextChunk() {
    LiveRequest* r = RandomRequest();
    if (r == nullptr) {
      return {};
    }
    std::vector<EntryId> expiring;
    for (size_t g = 0; g < r->tables.size(); ++g) {
      const BlockTable& table = r->tables[g];
      // Pages that have expired at the computed count, capped at the table length. Leading null
      // pages are skipped.
      const int32_t end =
          std::min(coordinator_.geometries()[g].ExpiredBlocksAt(config_.specs[g], r->computed),
                   static_cast<int32_t>(table.blocks.size()));
      for (int32_t i = std::max(table.leading_null_blocks, 0); i < end; ++i) {
        const CacheBlockRef& page = table.blocks[static_cast<size_t>(i)];
        const auto* entry =
            page ? coordinator_.groups()[g].index.FindAt(device_, page->location()) : nullptr;
        // Use count 2 with the entry holding this very page means only the index and this table
        // hold it.
        if (entry != nullptr && &*entry->block == &*page && page.use_count() == 2) {
          expiring.emplace_back(0, static_cast<uint32_t>(g), page->location().lcm_block_id,
                                page->location().slot, entry->key.content_hash,
                                entry->key.page_offset);
        }
      }
    }
    const bool decode = rng_() % 2 == 0;
    // A decode step adds one token, and a prefill chunk adds 1 to 48.
    const int added = decode ? 1 : 1 + static_cast<int>(rng_() % (3 * kGranularity));
    // Kept so a refused chunk can roll the tokens back.
    const std::vector<int32_t> before = r->tokens;
    for (int i = 0; i < added; ++i) {
      r->tokens.push_back(static_cast<int32_t>(rng_() % 1000));
    }
    std::vector<std::string> hashes = HashesOf(r->tokens);
    // Full pages covered by computed tokens. For example, 40 computed tokens give 2.
    const int32_t complete = r->computed / kGranularity;
    std::vector<int32_t> boundaries;
    // A random subset of the page ends since the last publish becomes state boundaries.
    for (int32_t page = r->published_pages + 1; page <= complete; ++page) {
      if (rng_() % 2 == 0) {
        boundaries.push_back(page * kGranularity);
      }
    }
    RequestProgress progress;
    progress.computed_tokens = r->computed;
    if (complete > r->published_pages) {
      CompletedPages pages;
      // Hashes of the grown token list, cut to the complete pages. first_unpublished_page marks
      // where the new ones start.
      pages.page_hashes = std::span<const std::string>(hashes).first(static_cast<size_t>(complete));
      pages.first_unpublished_page = r->published_pages;
      // The kind is drawn from the first three enum values by integer cast.
      pages.boundary_kind = static_cast<CacheBoundaryKind>(rng_() % 3);
      pages.store_on_publish = rng_() % 2 == 0;
      pages.state_boundaries = boundaries;
      progress.completed_pages = pages;
    }
    std::vector<GroupDemand> demands(config_.specs.size());
    for (size_t g = 0; g < demands.size(); ++g) {
      demands[g].table = &r->tables[g];
      demands[g].tokens = added;
      demands[g].reserve_tokens = decode ? static_cast<int32_t>(rng_() % 8) : 0;
    }
    ++chunks_;
    std::optional<CacheCoordinator::AdmissionResult> result =
        coordinator_.Admit(coordinator_.ProbePrefix({}), demands, progress, r->epoch);
    if (!result) {
      ++refused_chunks_;
      r->tokens = before;
      return {};
    }
    // A continuing chunk keeps its epoch and never starts transfers.
    EXPECT_EQ(result->access_epoch, r->epoch);
    EXPECT_TRUE(result->transfers.empty());
    r->hashes = std::move(hashes);
    // The max keeps the count from going down when there was nothing new to publish.
    r->published_pages = std::max(r->published_pages, complete);
    r->computed = static_cast<int32_t>(r->tokens.size());
    return expiring;
  }

  void Publish() {
    LiveRequest* r = RandomRequest();
    if (r == nullptr || r->hashes.empty()) {
      return;
    }
    // A single boundary at the end of the last full page, for example 3 hashes give 48 tokens.
    std::vector<int32_t> boundaries{static_cast<int32_t>(r->hashes.size()) * kGranularity};
    CompletedPages pages;
    pages.page_hashes = r->hashes;
    // Republishing may start at any page, so pages already published are offered again.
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
    // Free must empty every table of the request.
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
    // Half of the write-backs pin their sources, and half run best-effort.
    const StoreSourceGuard guard =
        (rng_() % 2) == 0 ? StoreSourceGuard::kPinned : StoreSourceGuard::kBestEffort;
    std::optional<WriteBackOperation> op = transfers_.StartPendingStores(guard);
    if (op) {
      ++write_backs_started_;
      write_backs_.push_back(op->op_id);
    }
  }

  // Removes a random id and returns it, so operations finish in no fixed order.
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

  // The device destinations a failed load may withdraw from the index; none after a success.
  std::vector<EntryId> CompleteLoad() {
    std::vector<EntryId> destinations;
    if (auto id = TakeRandom(loads_, rng_)) {
      // One load in four fails.
      const bool success = (rng_() % 4) != 0;
      if (!success) {
        // The destinations are read before CompleteLoadBack, because a completed operation is no
        // longer in flight.
        for (const BlockTransfer& t : transfers_.loadBacksInFlight().at(*id).transfers) {
          const auto* entry = t.device ? coordinator_.groups()[t.group_id].index.FindAt(
                                             device_, t.device->location())
                                       : nullptr;
          if (entry != nullptr) {
            destinations.emplace_back(0, t.group_id, t.device->location().lcm_block_id,
                                      t.device->location().slot, entry->key.content_hash,
                                      entry->key.page_offset);
          }
        }
      }
      transfers_.CompleteLoadBack(*id, success);
      failed_loads_ += success ? 0 : 1;
    }
    return destinations;
  }

  void Clear() {
    const bool with_host = HostOn() && (rng_() % 2) == 0;
    // ClearCache also clears the host tier, while ClearDeviceCache clears only the device. The
    // checks run only when the clear reports success.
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
      // A group may have no entries for a pool, in which case Entries returns null.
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
            // A use count above 1 means something besides the index holds the page.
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
    // LCM block ids start at 1, so the flags need one extra element.
    std::vector<bool> queued(static_cast<size_t>(pool.NumLcmBlocks()) + 1, false);
    for (const int32_t id : pool.freeParentQueue()) {
      ASSERT_FALSE(queued[static_cast<size_t>(id)]) << "LCM block queued twice: " << id;
      queued[static_cast<size_t>(id)] = true;
    }
    for (int32_t id = 1; id <= pool.NumLcmBlocks(); ++id) {
      const BlockPool::LcmBlock& block = pool.lcmBlock(id);
      // A block is bound exactly when it is not in the free queue.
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
      // Free slots are summed per group and must match what the pool's placement reports.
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
        // A block counts only if every occupied slot is indexed and held by the index alone. One
        // page held by a request makes the whole block unavailable.
        releasable = entry != nullptr && entry->block.use_count() == 1;
      }
      available += releasable ? 1 : 0;
    }
    return available;
  }

  // The index keeps its pinned entries apart as handles come and go.
  void CheckPinOrder(const BlockPool& pool, const char* name) {
    SCOPED_TRACE(name);
    for (const CacheGroup& group : coordinator_.groups()) {
      const auto* entries = group.index.Entries(pool);
      if (entries == nullptr) {
        continue;
      }
      ASSERT_TRUE(testing::PinOrderConsistent(*entries)) << "group " << group.index.group_id();
      ASSERT_TRUE(testing::WholeBlocksConsistent(*entries)) << "group " << group.index.group_id();
    }
  }

  void CheckBooks(const std::vector<EntryId>& pinned_before, const std::vector<EntryId>& released) {
    CheckPinOrder(device_, "device pool");
    CheckPinOrder(host_, "host pool");
    CheckPool(device_, "device pool");
    CheckPool(host_, "host pool");
    // The coordinator's own count must match this recount.
    ASSERT_EQ(coordinator_.NumAvailableLcmBlocks(), RecountAvailable());
    // Stores minus evictions must equal the entries left in the device index.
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
        // A shard count the table keeps agrees with a recount.
        const BlockTable& table = r.tables[g];
        // Counts that are not current are allowed. The table refreshes them when they are next
        // asked for.
        if (table.ShardLoadsCurrent()) {
          std::vector<int> recount(table.shard_loads.loads.size(), 0);
          for (size_t i = 0; i < table.shard_loads.counted; ++i) {
            if (table.blocks[i]) {
              // The shard is the slot modulo the number of shards counted.
              ++recount[static_cast<size_t>(table.blocks[i]->location().slot) % recount.size()];
            }
          }
          ASSERT_EQ(table.shard_loads.loads, recount) << "group " << g;
        }
      }
    }
    // Nothing pinned was evicted, but for the pages the operation let go of itself: a failed
    // load's own device destinations, an admission's own expiring pages.
    for (const EntryId& id : pinned_before) {
      const auto& [tier, group, lcm, slot, hash, offset] = id;
      // Pages the operation itself let go of are exempt from the check.
      if (std::find(released.begin(), released.end(), id) != released.end()) {
        continue;
      }
      const BlockPool& pool = tier == 0 ? device_ : host_;
      // The entry must still be at the same location, under the same hash and offset.
      const auto* entry = coordinator_.groups()[group].index.FindAt(pool, {lcm, slot});
      ASSERT_NE(entry, nullptr) << "pinned entry evicted: tier " << tier << " group " << group
                                << " block " << lcm << " slot " << slot;
      ASSERT_EQ(entry->key.content_hash, hash);
      ASSERT_EQ(entry->key.page_offset, offset);
    }
  }

  // Tables are freed first, then every write-back and load (all as successes) is finished, so the
  // final clear leaves both pools fully empty and stores equal to evictions.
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
  int decode_probes_ = 0;
  int sparse_admissions_ = 0;
  int chunks_ = 0;
  int refused_chunks_ = 0;
  int loads_started_ = 0;
  int failed_loads_ = 0;
  int write_backs_started_ = 0;
  int clears_ = 0;
};

class KvCacheDriverTest : public ::testing::TestWithParam<DriverConfig> {};

TEST_P(KvCacheDriverTest, RandomOperationsKeepTheBooks) {
  const DriverConfig& config = GetParam();
  // Ten seeds with 1000 operations each for every config.
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    // Printed first so that even a fatal abort names its seed.
    std::fprintf(stderr, "[driver] config %s seed %u\n", config.name, seed);
    SCOPED_TRACE("config " + std::string(config.name) + " seed " + std::to_string(seed));
    Driver driver(config, seed);
    driver.Run(1000);
    // Stops after the first failing seed, so the output stays tied to that seed.
    if (HasFailure()) {
      return;
    }
  }
}

// The configs cover the host tier on and off, storage keys on and off, sliding and state groups,
// replayable sliding groups, and sharded packings.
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
        DriverConfig{"mixed_host_no_l3", {Full(16), Sliding(16, 32), State(16)}, 18, 6, false},
        DriverConfig{"sharded_host_l3",
                     {Full(16, 4, 2), Sliding(8, 24, false, 4, 4), State(16, 2, 2)},
                     14,
                     8,
                     true},
        DriverConfig{"sharded_replay_no_host",
                     {Full(8, 4, 4), Sliding(16, 16, true, 2, 2), Sliding(8, 20, false, 2, 2)},
                     16,
                     -1,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel
