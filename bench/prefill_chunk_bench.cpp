// Chunk sizing and per-group demand formation for a step's worth of prefill requests over
// four cache groups. Per request the only allocation is its demand vector.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "cache/coordinator/cache_coordinator.h"
#include "scheduler/operations/group_demands.h"
#include "scheduler/operations/prefill_chunk.h"

namespace {

using namespace vantrel;

// Each timed iteration runs all of these requests, and both counters at the end divide by this
// count.
constexpr int kRequests = 1024;
// The prefix granularity given to the coordinator; the starts below are multiples of 64, plus 17
// for every third request.
constexpr int32_t kPrefixGranularity = 64;

// Sets only the id and the page size, so a group is a plain full-attention group until its fields
// are changed after the call.
CacheGroupConfig Group(const char* id, int32_t page) {
  CacheGroupConfig group;
  group.group_id = id;
  group.block_granularity = page;
  return group;
}

struct Load {
  int32_t start;
  int32_t remaining;
  int32_t target;
};

void BM_PrefillChunkAndDemands(benchmark::State& state) {
  // These configs line up index for index with `specs` below: slot 1 gets the 1,024-token sliding
  // window and slot 2 is the state group with 64-token pages.
  std::vector<CacheGroupConfig> configs{Group("full", 16), Group("swa", 16), Group("state", 64),
                                        Group("full32", 32)};
  configs[1].retention = CacheGroupConfig::Retention::SlidingWindow;
  configs[1].sliding_window_tokens = 1024;
  configs[2].family = CacheGroupFamily::State;
  const std::vector<CacheGroupSpec> specs{
      CacheGroupSpec{AttnKind::kFullAttention, 0, false, 1, 16, 1},
      CacheGroupSpec{AttnKind::kSlidingWindow, 1024, false, 1, 16, 1},
      CacheGroupSpec{AttnKind::kMambaState, 0, false, 1, 64, 1},
      CacheGroupSpec{AttnKind::kFullAttention, 0, false, 1, 32, 1}};
  BlockPool device(16, {1, 1, 1, 1});
  const CacheCoordinator coordinator =
      MakeCoordinator(specs, kPrefixGranularity, device, false, nullptr, false);

  // Varied positions: aligned and unaligned starts, some with a promotion target ahead.
  std::vector<Load> loads;
  loads.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    // Worked cases: i=0 gives start 17, remaining 200, target 256; i=3 gives start 209, remaining
    // 311, target 0; i=5 gives start 320, remaining 385, target 576.
    const int32_t start = (i % 7) * 64 + (i % 3 == 0 ? 17 : 0);
    const int32_t remaining = 200 + (i * 37) % 4000;
    const int32_t target = i % 5 == 0 ? start - start % 64 + 256 : 0;
    loads.push_back({start, remaining, target});
  }
  // The block tables are built once, outside the timed loop, with one per group for each request,
  // so the loop allocates only the demand vectors.
  std::vector<std::vector<BlockTable>> tables(kRequests, std::vector<BlockTable>(4));

  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      const Load& load = loads[static_cast<std::size_t>(i)];
      const int32_t chunk =
          PrefillChunkTokens(coordinator, load.start, true, load.remaining, 2048, load.target);
      GroupDemand demand;
      demand.tokens = chunk;
      std::vector<GroupDemand> demands =
          MakeGroupDemands(tables[static_cast<std::size_t>(i)], demand);
      // A chunk is final only when it takes every remaining token, and that flag fills both
      // boolean slots of PrefillReserve.
      const bool final_chunk = chunk == load.remaining;
      ReservePrefillDemands(demands, configs, PrefillReserve{16, final_chunk, 40, final_chunk});
      benchmark::DoNotOptimize(demands.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
  // kIsRate together with kInvert turns the request count into time per request rather than
  // requests per second.
  state.counters["ns_per_request"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRequests),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PrefillChunkAndDemands)->Unit(benchmark::kMicrosecond);

}  // namespace
