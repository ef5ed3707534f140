// Prefix probing of a 2,048-page prompt against an index of many cached pages: the cost per
// probed page must not depend on how many other pages the index holds.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "cache/coordinator/cache_coordinator.h"

namespace {

using namespace vantrel;
using bench::MakeHashes;
using bench::NsPerItem;

constexpr int kPromptPages = 2048;

void BM_ProbePrefix(benchmark::State& state) {
  // The total number of pages the index holds, with the prompt's pages counted in.
  const int cached = static_cast<int>(state.range(0));
  // The pool has kPromptPages more blocks than the index will ever take, since the two plant calls
  // together acquire exactly `cached` pages.
  BlockPool device(cached + kPromptPages, {1});
  const std::vector<CacheGroupSpec> specs{
      CacheGroupSpec{AttnKind::kFullAttention, 0, false, 1, 16, 1}};
  CacheCoordinator coordinator = MakeCoordinator(specs, 16, device, false, nullptr, false);
  PrefixCacheIndex& index = coordinator.groups()[0].index;
  auto plant = [&](const std::vector<std::string>& hashes) {
    const std::vector<CacheKey> keys = coordinator.keysForGroup(hashes, 0);
    for (size_t i = 0; i < keys.size(); ++i) {
      std::vector<CacheBlockRef> page = device.AcquireBlocks(0, 1, {});
      index.Register(device, page[0], keys[i], i + 1, static_cast<int32_t>(i),
                     CacheBoundaryKind::kInterior, nullptr);
    }
  };
  const std::vector<std::string> prompt = MakeHashes(kPromptPages, "prompt");
  // The filler keeps the total at `cached`; for example, 10,000 gives 7,952 other pages plus the
  // 2,048 prompt pages.
  plant(MakeHashes(cached - kPromptPages, "other"));
  plant(prompt);
  // Returns before any timing if the index does not hold every planted page.
  if (!bench::IndexHolds(state, index.Entries(device)->entries.size(),
                         static_cast<std::size_t>(cached))) {
    return;
  }
  for (auto _ : state) {
    // The prompt's own pages are planted, so the probe can match across the whole prompt on each
    // iteration.
    CacheCoordinator::PrefixProbe probe = coordinator.ProbePrefix(prompt);
    benchmark::DoNotOptimize(probe.device.hit_tokens);
  }
  state.SetItemsProcessed(state.iterations() * kPromptPages);
  // Divides by the prompt pages, so the two index sizes can be compared per probed page.
  state.counters["ns_per_page"] = NsPerItem(state, kPromptPages);
}
BENCHMARK(BM_ProbePrefix)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
