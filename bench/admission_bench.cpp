// Admission on a full device pool whose pages are all cached: the cost of an admission that
// evicts k pages must follow k, not the number of cached pages, nor the number of cached pages
// that running requests pin; a refused admission must be told early and allocate nothing per
// cached page. Decode admissions: heap allocations per admission and block-table growth.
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
        coordinator(MakeCoordinator(kSpecs, 16, device, false, nullptr, false)) {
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

  // Pins the `n` oldest cached pages, as running requests that share them would.
  void pinOldest(std::size_t n) {
    for (const auto& entry : entries()->entries) {
      if (pins.size() >= n) {
        break;
      }
      pins.push_back(entry.block);
    }
  }

  const PrefixCacheIndex::CacheEntries* entries() const {
    return coordinator.groups()[0].index.Entries(device);
  }
  std::size_t indexed() const { return entries() == nullptr ? 0 : entries()->entries.size(); }

  static constexpr CacheGroupSpec kSpecs[] = {
      CacheGroupSpec{AttnKind::kFullAttention, 0, false, 1, 16, 1}};
  BlockPool device;
  CacheCoordinator coordinator;
  uint64_t epoch = 0;
  uint64_t next_page = 0;
  std::vector<CacheBlockRef> pins;
};

// Runs one admission call, timing only the call: adds its seconds to `seconds` and its heap
// allocations to `allocations`.
template <typename Call>
auto Measured(Call&& call, double& seconds, std::size_t& allocations) {
  const std::size_t before = g_allocations;
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  const auto stop = std::chrono::steady_clock::now();
  allocations += g_allocations - before;
  seconds += std::chrono::duration<double>(stop - start).count();
  return result;
}

// Admits `tokens` into `table` from an empty probe, measured.
std::optional<CacheCoordinator::AdmissionResult> TimedAdmit(FullPool& pool, BlockTable& table,
                                                            int tokens, double& seconds,
                                                            std::size_t& allocations) {
  const GroupDemand demands[] = {{&table, tokens, std::nullopt, 0}};
  CacheCoordinator::PrefixProbe probe = pool.coordinator.ProbePrefix({});
  return Measured(
      [&] { return pool.coordinator.Admit(std::move(probe), demands, {}, std::nullopt); }, seconds,
      allocations);
}

// One admission of `k` pages, which must evict `k` cached pages (or, for k of 0, a demand above
// everything evictable, which must be refused); the pool is refilled after it, untimed. False,
// with the benchmark skipped, when the admission did otherwise.
bool EvictingAdmission(benchmark::State& state, FullPool& pool, int k, double& seconds,
                       std::size_t& allocations) {
  BlockTable table;
  const int unpinned = static_cast<int>(pool.indexed() - pool.pins.size());
  const int tokens = (k == 0 ? unpinned + 1 : k) * 16;
  auto result = TimedAdmit(pool, table, tokens, seconds, allocations);
  if (k == 0 ? result.has_value() : !result || table.blocks.size() != static_cast<std::size_t>(k)) {
    state.SkipWithError(k == 0 ? "admission should have been refused"
                               : "admission did not evict as planned");
    return false;
  }
  result.reset();
  table.blocks.clear();
  pool.plant(k);
  return true;
}

// Heap allocations per admission over the run.
void ReportAllocationsPerAdmit(benchmark::State& state, std::size_t allocations) {
  state.counters["allocs_per_admit"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// Admissions of `k` pages each (0: refused ones), on a pool whose index must hold `claimed`
// pages before and after.
void RunAdmissions(benchmark::State& state, FullPool& pool, int k, std::size_t claimed) {
  if (!bench::IndexHolds(state, pool.indexed(), claimed)) {
    return;
  }
  std::size_t allocations = 0;
  for (auto _ : state) {
    double seconds = 0;
    if (!EvictingAdmission(state, pool, k, seconds, allocations)) {
      return;
    }
    state.SetIterationTime(seconds);
  }
  if (bench::IndexHolds(state, pool.indexed(), claimed)) {
    ReportAllocationsPerAdmit(state, allocations);
  }
}

// One admission of k pages that evicts k cached pages; the pool is refilled between
// iterations, outside the timing.
void BM_AdmitWithEviction(benchmark::State& state) {
  const int cached = static_cast<int>(state.range(0));
  FullPool pool(cached);
  RunAdmissions(state, pool, static_cast<int>(state.range(1)), static_cast<std::size_t>(cached));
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
  if (!bench::IndexHolds(state, pool.indexed(), static_cast<std::size_t>(cached))) {
    return;
  }
  for (auto _ : state) {
    oldest.clear();
    // Nothing is pinned here: the unpinned order is the whole eviction order.
    for (PrefixCacheIndex::UnpinnedWalk it = pool.entries()->Unpinned();
         !it.done() && oldest.size() < oldest.capacity(); it.next()) {
      oldest.push_back(it.order().location);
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
  RunAdmissions(state, pool, 0, static_cast<std::size_t>(cached));
}
BENCHMARK(BM_RefusedAdmission)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Half the cached pages pinned by running requests and a demand just above the other half.
void BM_RefusedAdmissionHalfPinned(benchmark::State& state) {
  const int cached = static_cast<int>(state.range(0));
  FullPool pool(cached);
  // The oldest half: a walk over the eviction order must step over all of it.
  pool.pinOldest(static_cast<std::size_t>(cached) / 2);
  RunAdmissions(state, pool, 0, static_cast<std::size_t>(cached));
}
BENCHMARK(BM_RefusedAdmissionHalfPinned)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// A full pool of `pinned` cached pages that running requests hold, older than kEvictable cached
// pages that only the index holds: eviction must step past the pinned ones without visiting
// them. range(0): pinned pages; range(1): pages the admission needs (and evicts).
constexpr int kEvictable = 1024;

void BM_AdmitPastPinned(benchmark::State& state) {
  const int pinned = static_cast<int>(state.range(0));
  FullPool pool(pinned + kEvictable);
  pool.pinOldest(static_cast<std::size_t>(pinned));
  RunAdmissions(state, pool, static_cast<int>(state.range(1)),
                static_cast<std::size_t>(pinned + kEvictable));
}
BENCHMARK(BM_AdmitPastPinned)
    ->ArgNames({"pinned", "pages"})
    ->ArgsProduct({{100, 10000, 100000}, {1, 16, 128}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The same pool and a demand one page above everything evictable: refused.
void BM_RefusedPastPinned(benchmark::State& state) {
  const int pinned = static_cast<int>(state.range(0));
  FullPool pool(pinned + kEvictable);
  pool.pinOldest(static_cast<std::size_t>(pinned));
  RunAdmissions(state, pool, 0, static_cast<std::size_t>(pinned + kEvictable));
}
BENCHMARK(BM_RefusedPastPinned)
    ->ArgName("pinned")
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The ratio the two benchmarks above are about, measured under the same conditions: admissions
// of range(0) pages (0: a refused admission) alternate between a pool with 100 pinned pages and
// one with 100,000, each with kEvictable evictable pages newer than the pinned ones.
void BM_PinnedFlatness(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  constexpr int kFew = 100;
  constexpr int kMany = 100000;
  FullPool few(kFew + kEvictable);
  FullPool many(kMany + kEvictable);
  few.pinOldest(kFew);
  many.pinOldest(kMany);
  if (!bench::IndexHolds(state, few.indexed(), kFew + kEvictable) ||
      !bench::IndexHolds(state, many.indexed(), kMany + kEvictable)) {
    return;
  }
  double few_seconds = 0;
  double many_seconds = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    double few_now = 0;
    double many_now = 0;
    if (!EvictingAdmission(state, few, k, few_now, allocations) ||
        !EvictingAdmission(state, many, k, many_now, allocations)) {
      return;
    }
    few_seconds += few_now;
    many_seconds += many_now;
    state.SetIterationTime(few_now + many_now);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["us_100"] = few_seconds / n * 1e6;
  state.counters["us_100000"] = many_seconds / n * 1e6;
  state.counters["ratio"] = many_seconds / few_seconds;
}
BENCHMARK(BM_PinnedFlatness)
    ->ArgName("pages")
    ->Arg(1)
    ->Arg(16)
    ->Arg(128)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Decode admissions of one request over four cache groups (full attention; full attention with
// packing 4 over two shards; a 64-token sliding window with packing 2; a recurrent state), each
// at a page boundary: every admission adds one page per group and drops what left a window,
// without evicting. Each round grows the tables to kDecodeRound pages from empty, then frees
// them outside the timing. Reports heap allocations per admission and how often the first
// group's table was reallocated per round.
constexpr int kDecodeRound = 4096;

void BM_DecodeAdmission(benchmark::State& state) {
  const std::vector<CacheGroupSpec> specs{
      CacheGroupSpec{AttnKind::kFullAttention, 0, false, 1, 16, 1},
      CacheGroupSpec{AttnKind::kFullAttention, 0, false, 4, 16, 2},
      CacheGroupSpec{AttnKind::kSlidingWindow, 64, false, 2, 16, 1},
      CacheGroupSpec{AttnKind::kMambaState, 0, false, 1, 16, 1}};
  BlockPool device(kDecodeRound + kDecodeRound / 4 + 64, {1, 4, 2, 1});
  CacheCoordinator coordinator = MakeCoordinator(specs, 16, device, false, nullptr, false);
  std::vector<BlockTable> tables(specs.size());
  std::vector<GroupDemand> demands;
  for (BlockTable& table : tables) {
    demands.push_back(GroupDemand{&table, 16, std::nullopt, 0});
  }
  std::optional<uint64_t> epoch;
  int32_t tokens = 0;
  std::size_t allocations = 0;
  std::size_t reallocations = 0;
  std::size_t rounds = 1;
  for (auto _ : state) {
    if (tokens == kDecodeRound * 16) {
      coordinator.Free(tables);
      for (BlockTable& table : tables) {
        table = BlockTable{};  // gives the storage back, so every round grows from nothing
      }
      epoch.reset();
      tokens = 0;
      ++rounds;
    }
    RequestProgress progress;
    progress.computed_tokens = tokens;
    CacheCoordinator::PrefixProbe probe = coordinator.ProbePrefix({});
    const CacheBlockRef* data = tables[0].blocks.data();
    double seconds = 0;
    auto result =
        Measured([&] { return coordinator.Admit(std::move(probe), demands, progress, epoch); },
                 seconds, allocations);
    state.SetIterationTime(seconds);
    if (!result) {
      state.SkipWithError("decode admission refused");
      break;
    }
    reallocations += tables[0].blocks.data() != data ? 1 : 0;
    epoch = result->access_epoch;
    tokens += 16;
  }
  ReportAllocationsPerAdmit(state, allocations);
  state.counters["reallocs_per_round"] =
      static_cast<double>(reallocations) / static_cast<double>(rounds);
  coordinator.Free(tables);
}
BENCHMARK(BM_DecodeAdmission)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A decode admission that appends one page to a table already holding range(0) pages (its
// storage exactly full, as after an exact-size allocation); rounds of 1,024 admissions start
// again from such a table, outside the timing.
void BM_DecodeAdmissionLongTable(benchmark::State& state) {
  const int32_t length = static_cast<int32_t>(state.range(0));
  constexpr int kRound = 1024;
  const std::vector<CacheGroupSpec> specs{
      CacheGroupSpec{AttnKind::kFullAttention, 0, false, 1, 16, 1}};
  BlockPool device(length + kRound, {1});
  CacheCoordinator coordinator = MakeCoordinator(specs, 16, device, false, nullptr, false);
  BlockTable table;
  const GroupDemand demands[] = {{&table, 16, std::nullopt, 0}};
  int admitted = kRound;
  std::size_t allocations = 0;
  for (auto _ : state) {
    if (admitted == kRound) {
      coordinator.Free(std::span(&table, 1));
      table.blocks = device.AcquireBlocks(0, length, {});
      admitted = 0;
    }
    CacheCoordinator::PrefixProbe probe = coordinator.ProbePrefix({});
    double seconds = 0;
    auto result =
        Measured([&] { return coordinator.Admit(std::move(probe), demands, {}, std::nullopt); },
                 seconds, allocations);
    state.SetIterationTime(seconds);
    if (!result) {
      state.SkipWithError("decode admission refused");
      break;
    }
    ++admitted;
  }
  ReportAllocationsPerAdmit(state, allocations);
  coordinator.Free(std::span(&table, 1));
}
BENCHMARK(BM_DecodeAdmissionLongTable)
    ->ArgName("pages")
    ->Arg(65000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
