// Admission on a full device pool whose pages are all cached: the cost of an admission that
// evicts k pages must follow k, not the number of cached pages; a refused admission must be
// told early and allocate nothing per cached page.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cache/coordinator/cache_coordinator.h"

// The counting allocator pairs malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Heap allocations made by the code under measurement.
std::size_t g_allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vantrel;

// Pages published together by one request share one access epoch.
constexpr int kPagesPerRun = 16;

// A device pool of `cached` single-page LCM blocks, every one a cached page.
struct FullPool {
  explicit FullPool(int cached)
      : device(cached, {1}),
        coordinator(MakeCoordinator(specs, 16, device, false, nullptr, false)) {
    plant(cached);
  }

  // Caches `n` fresh pages, in runs of equal epoch, each newer than everything before.
  void plant(int n) {
    PrefixCacheIndex& index = coordinator.groups()[0].index;
    std::vector<CacheBlockRef> pages = device.AcquireBlocks(0, n, {});
    for (int i = 0; i < n; ++i) {
      if (i % kPagesPerRun == 0) {
        ++epoch;
      }
      index.Register(device, pages[static_cast<std::size_t>(i)],
                     CacheKey{0, 0, bench::ContentHash("page", next_page++), 0}, epoch,
                     i % kPagesPerRun, CacheBoundaryKind::kInterior, nullptr);
    }
  }

  const std::vector<CacheGroupSpec> specs{
      CacheGroupSpec{AttnKind::kFullAttention, 0, false, 1, 16, 1}};
  BlockPool device;
  CacheCoordinator coordinator;
  uint64_t epoch = 0;
  uint64_t next_page = 0;
};

// Admits `tokens` into `table` from an empty probe. Only the admission is timed, and the heap
// allocations it makes are added to `allocations`.
std::optional<CacheCoordinator::AdmissionResult> TimedAdmit(benchmark::State& state, FullPool& pool,
                                                            BlockTable& table, int tokens,
                                                            std::size_t& allocations) {
  const GroupDemand demands[] = {{&table, tokens, std::nullopt, 0}};
  CacheCoordinator::PrefixProbe probe = pool.coordinator.ProbePrefix({});
  const std::size_t before = g_allocations;
  const auto start = std::chrono::steady_clock::now();
  auto result = pool.coordinator.Admit(std::move(probe), demands, {}, std::nullopt);
  const auto stop = std::chrono::steady_clock::now();
  allocations += g_allocations - before;
  state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  return result;
}

// Heap allocations per admission over the run.
void ReportAllocationsPerAdmit(benchmark::State& state, std::size_t allocations) {
  state.counters["allocs_per_admit"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// Admissions of `tokens` each, every one of which must be refused.
void RunRefusedAdmissions(benchmark::State& state, FullPool& pool, int tokens) {
  std::size_t allocations = 0;
  for (auto _ : state) {
    BlockTable table;
    if (TimedAdmit(state, pool, table, tokens, allocations)) {
      state.SkipWithError("admission should have been refused");
      break;
    }
  }
  ReportAllocationsPerAdmit(state, allocations);
}

// One admission of k pages that evicts k cached pages; the pool is refilled between
// iterations, outside the timing.
void BM_AdmitWithEviction(benchmark::State& state) {
  const int cached = static_cast<int>(state.range(0));
  const int k = static_cast<int>(state.range(1));
  FullPool pool(cached);
  std::size_t allocations = 0;
  for (auto _ : state) {
    BlockTable table;
    auto result = TimedAdmit(state, pool, table, k * 16, allocations);
    if (!result || table.blocks.size() != static_cast<std::size_t>(k)) {
      state.SkipWithError("admission did not evict as planned");
      break;
    }
    result.reset();
    table.blocks.clear();
    pool.plant(k);
  }
  ReportAllocationsPerAdmit(state, allocations);
}
BENCHMARK(BM_AdmitWithEviction)
    ->ArgsProduct({{1000, 10000, 100000}, {1, 16, 128}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Baseline for the above: the same k evictions of the oldest entries, made directly. What
// grows with the index here is the index's own cost (hash and tree updates on larger, colder
// tables), which admission pays too.
void BM_EvictOnly(benchmark::State& state) {
  const int cached = static_cast<int>(state.range(0));
  const int k = static_cast<int>(state.range(1));
  FullPool pool(cached);
  std::vector<CacheBlockLocation> oldest;
  oldest.reserve(static_cast<std::size_t>(k));
  for (auto _ : state) {
    oldest.clear();
    const auto& order = pool.coordinator.groups()[0].index.Entries(pool.device)->eviction_order;
    for (auto it = order.begin(); it != order.end() && oldest.size() < oldest.capacity(); ++it) {
      oldest.push_back(it->first.location);
    }
    const auto start = std::chrono::steady_clock::now();
    for (const CacheBlockLocation& location : oldest) {
      benchmark::DoNotOptimize(pool.coordinator.evictCachedBlock(0, location));
    }
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    pool.plant(k);
  }
}
BENCHMARK(BM_EvictOnly)
    ->ArgsProduct({{1000, 10000, 100000}, {1, 16, 128}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A demand larger than everything evictable: refused from the capacity figures alone.
void BM_RefusedAdmission(benchmark::State& state) {
  const int cached = static_cast<int>(state.range(0));
  FullPool pool(cached);
  RunRefusedAdmissions(state, pool, (cached + 1) * 16);
}
BENCHMARK(BM_RefusedAdmission)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Half the cached pages pinned by running requests and a demand just above the other half:
// the counts cannot tell, so the walk visits every entry before it refuses.
void BM_RefusedAdmissionHalfPinned(benchmark::State& state) {
  const int cached = static_cast<int>(state.range(0));
  FullPool pool(cached);
  std::vector<CacheBlockRef> pins;
  const auto* entries = pool.coordinator.groups()[0].index.Entries(pool.device);
  // The oldest half: the walk must step over all of it.
  for (const auto& entry : entries->entries) {
    if (pins.size() * 2 >= static_cast<std::size_t>(cached)) {
      break;
    }
    pins.push_back(entry.block);
  }
  const int unpinned = cached - static_cast<int>(pins.size());
  RunRefusedAdmissions(state, pool, (unpinned + 1) * 16);
}
BENCHMARK(BM_RefusedAdmissionHalfPinned)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
