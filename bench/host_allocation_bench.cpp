// Starting the stores of a step on a full host tier: the host allocation that finds room for
// the step's pages by evicting cached host pages must cost in proportion to the pages stored,
// not to the size of the tier.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench_support.h"
#include "cache/coordinator/cache_coordinator.h"

namespace {

using namespace vantrel;

constexpr int32_t kPacking = 4;
constexpr int kStored = 200;

// A host tier of `lcm_blocks` LCM blocks of four pages, every page cached and unpinned; one in
// three was reused by a prefix match, so that both halves of the victim order are populated.
struct FullHostTier {
  explicit FullHostTier(int32_t lcm_blocks)
      : device(1, {kPacking, kPacking}),
        host(lcm_blocks, {kPacking, kPacking}),
        coordinator(MakeCoordinator(kSpecs, 16, device, false, &host, false)) {
    // In serving every host page comes through host allocation, so the first allocation comes
    // before anything is cached; the pages here are taken from the pool directly.
    (void)coordinator.AcquireHostBlocks({});
    std::vector<CacheBlockRef> pages = host.AcquireBlocks(0, lcm_blocks * kPacking, {});
    store(pages);
  }

  // Caches the pages under fresh keys, each newer than everything before.
  void store(std::vector<CacheBlockRef>& pages) {
    PrefixCacheIndex& index = coordinator.groups()[0].index;
    for (CacheBlockRef& page : pages) {
      const CacheKey key{0, 0, bench::ContentHash("host", next_page), 0};
      coordinator.CacheHostBlock(page, key);
      if (next_page++ % 3 == 0) {
        const std::vector<CacheKey> keys{key};
        (void)index.AcquireMatched(host, keys, 0, GroupPrefixProbe{{1}}, ++reuse_epoch);
      }
      page.reset();
    }
  }

  std::size_t indexed() const {
    const PrefixCacheIndex::CacheEntries* entries = coordinator.groups()[0].index.Entries(host);
    return entries == nullptr ? 0 : entries->entries.size();
  }

  static constexpr CacheGroupSpec kSpecs[] = {
      CacheGroupSpec{AttnKind::kFullAttention, 0, false, kPacking, 16, 1},
      CacheGroupSpec{AttnKind::kFullAttention, 0, false, kPacking, 16, 1}};
  BlockPool device;
  BlockPool host;
  CacheCoordinator coordinator;
  uint64_t next_page = 0;
  uint64_t reuse_epoch = 0;
};

// Host pages for `kStored` pages of `group` on a full tier of state.range(0) LCM blocks; only
// the allocation is timed, then `refill` puts the tier back as it was.
template <typename Refill>
void StartStores(benchmark::State& state, uint32_t group, const char* shortfall, Refill refill) {
  const auto lcm_blocks = static_cast<int32_t>(state.range(0));
  FullHostTier tier(lcm_blocks);
  if (!bench::IndexHolds(state, tier.indexed(), static_cast<std::size_t>(lcm_blocks) * kPacking)) {
    return;
  }
  const std::vector<uint32_t> groups(kStored, group);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    CacheCoordinator::HostAllocationBatch batch = tier.coordinator.AcquireHostBlocks(groups);
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    if (batch.allocated != static_cast<std::size_t>(kStored)) {
      state.SkipWithError(shortfall);
      break;
    }
    refill(tier, batch);
  }
  state.counters["per_page"] = bench::NsPerItem(state, kStored);
}

// One start of stores: each page is found by evicting a cached page of the group. The pages are
// then cached, keeping the tier full.
void BM_StartStoresOnFullHostTier(benchmark::State& state) {
  StartStores(state, 0, "the host tier did not give up enough pages",
              [](FullHostTier& tier, CacheCoordinator::HostAllocationBatch& batch) {
                tier.store(batch.blocks);
              });
}
BENCHMARK(BM_StartStoresOnFullHostTier)
    ->Arg(2048)
    ->Arg(16384)
    ->Arg(65536)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The same for a group that caches nothing on the host: every page comes from emptying a whole
// LCM block of the other group. The pages are then dropped and their blocks refilled with cached
// pages of the first group.
void BM_StartStoresTakingWholeBlocks(benchmark::State& state) {
  StartStores(state, 1, "the host tier did not give up enough blocks",
              [](FullHostTier& tier, CacheCoordinator::HostAllocationBatch& batch) {
                batch.blocks.clear();
                std::vector<CacheBlockRef> refill =
                    tier.host.AcquireBlocks(0, tier.host.NumEmptyLcmBlocks() * kPacking, {});
                tier.store(refill);
              });
}
BENCHMARK(BM_StartStoresTakingWholeBlocks)
    ->Arg(2048)
    ->Arg(16384)
    ->Arg(65536)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
