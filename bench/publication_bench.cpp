// Publication of completed pages, and write-back completion into a full storage-key set.
//
// Publication: 1,024 completed pages (16-token pages, 64-token prefix pages) of one
// full-attention group or one sliding-window group, published in one call or prefix page by
// prefix page as a request computes them (a sliding window publishes only the pages before
// the end of its complete pages, so it gets all of them only that way); ns_per_page is per
// page newly indexed.
//
// Write-back completion: 10,000 written-back host pages land while the storage-key set is at
// its limit, so each one evicts the oldest key. ns_per_page must not grow with the limit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cache/coordinator/cache_coordinator.h"

namespace {

using namespace vantrel;
using bench::MakeHashes;
using bench::NsPerItem;
using Clock = std::chrono::steady_clock;

constexpr int32_t kPageTokens = 16;
constexpr int32_t kPrefixTokens = 64;
constexpr int32_t kPagesPerPrefixPage = kPrefixTokens / kPageTokens;
constexpr int32_t kCompletedPages = 1024;
constexpr int32_t kPrefixPages = kCompletedPages / kPagesPerPrefixPage;
constexpr int kWriteBacks = 10000;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

enum Group : int64_t { kFullAttention = 0, kSlidingWindow = 1 };
enum Calls : int64_t { kOneCall = 0, kPerPrefixPage = 1 };

// range(0): group kind; range(1): one call or one per prefix page; range(2): 1 to install a
// listener and turn host write-through on.
void BM_PublishCompletedPages(benchmark::State& state) {
  const bool sliding = state.range(0) == kSlidingWindow;
  const bool incremental = state.range(1) == kPerPrefixPage;
  const bool observed = state.range(2) != 0;
  // A 128-token window keeps 8 pages before the end of the complete pages.
  const CacheGroupSpec spec{sliding ? AttnKind::kSlidingWindow : AttnKind::kFullAttention,
                            sliding ? 128 : 0,
                            false,
                            1,
                            kPageTokens,
                            1};
  const std::vector<std::string> hashes = MakeHashes(kPrefixPages, "page");
  const std::vector<int32_t> no_checkpoints;
  int64_t stored = 0;
  for (auto _ : state) {
    BlockPool device(kCompletedPages, {1});
    BlockPool host(observed ? 1 : 0, {1});
    CacheCoordinator coordinator = MakeCoordinator(std::span(&spec, 1), kPrefixTokens, device,
                                                   false, observed ? &host : nullptr, observed);
    if (observed) {
      coordinator.mutation_listener = [&stored](const CacheKey&, CacheCoordinator::CacheMutation) {
        ++stored;
      };
    }
    BlockTable table;
    table.blocks = device.AcquireBlocks(0, kCompletedPages, {});
    std::span<BlockTable> tables(&table, 1);

    auto publish = [&](int32_t first, int32_t complete) {
      RequestProgress progress;
      progress.completed_pages =
          CompletedPages{std::span(hashes).first(static_cast<size_t>(complete)),
                         first,
                         CacheBoundaryKind::kInterior,
                         std::nullopt,
                         false,
                         no_checkpoints};
      progress.computed_tokens = complete * kPrefixTokens;
      coordinator.CacheCompletedBlocks(tables, progress, static_cast<uint64_t>(complete));
    };
    const Clock::time_point start = Clock::now();
    if (incremental) {
      for (int32_t p = 0; p < kPrefixPages; ++p) {
        publish(p, p + 1);
      }
    } else {
      publish(0, kPrefixPages);
    }
    state.SetIterationTime(Seconds(start));
    benchmark::DoNotOptimize(coordinator.pendingStores().size());
    const auto* entries = coordinator.groups()[0].index.Entries(device);
    if (!bench::IndexHolds(state, entries == nullptr ? 0 : entries->entries.size(),
                           static_cast<std::size_t>(kCompletedPages))) {
      break;
    }
  }
  state.counters["ns_per_page"] = NsPerItem(state, kCompletedPages);
  benchmark::DoNotOptimize(stored);
}
BENCHMARK(BM_PublishCompletedPages)
    ->ArgNames({"swa", "per_prefix_page", "observed"})
    ->Args({kFullAttention, kOneCall, 0})
    ->Args({kFullAttention, kOneCall, 1})
    ->Args({kFullAttention, kPerPrefixPage, 0})
    ->Args({kFullAttention, kPerPrefixPage, 1})
    ->Args({kSlidingWindow, kPerPrefixPage, 0})
    ->Args({kSlidingWindow, kPerPrefixPage, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Seconds to complete kWriteBacks write-backs into a storage-key set already holding `limit`
// keys: each completion indexes its host page and records its key, evicting the oldest.
double WriteBackSeconds(int32_t limit, const std::vector<CacheKey>& old_keys,
                        const std::vector<CacheKey>& new_keys) {
  const CacheGroupSpec spec{AttnKind::kFullAttention, 0, false, 1, kPageTokens, 1};
  BlockPool device(1, {1});
  BlockPool host(limit, {1});  // the limit is the host tier's capacity in pages
  CacheCoordinator coordinator =
      MakeCoordinator(std::span(&spec, 1), kPrefixTokens, device, true, &host, false);
  coordinator.RegisterStorageKeys(std::span(old_keys).first(static_cast<size_t>(limit)));
  PrefixCacheIndex& index = coordinator.groups()[0].index;
  const Clock::time_point start = Clock::now();
  for (const CacheKey& key : new_keys) {
    std::vector<CacheBlockRef> page = host.AcquireBlocks(0, 1, {});
    const CacheBlockLocation location = page[0]->location();
    coordinator.CacheHostBlock(page[0], key);
    page.clear();
    // The host copy makes room again at once, so the host tier never fills; the storage key
    // outlives it, as it does when the host tier later evicts the page.
    index.Evict(host, location);
  }
  const double seconds = Seconds(start);
  if (coordinator.storageKeys().size() != static_cast<size_t>(limit)) {
    std::abort();
  }
  return seconds;
}

std::vector<CacheKey> MakeKeys(int n, const char* prefix) {
  std::vector<CacheKey> keys;
  keys.reserve(static_cast<size_t>(n));
  for (std::string& hash : MakeHashes(n, prefix)) {
    CacheKey& key = keys.emplace_back();
    key.content_hash = std::move(hash);
  }
  return keys;
}

void BM_WriteBackCompletionAtLimit(benchmark::State& state) {
  const int32_t limit = static_cast<int32_t>(state.range(0));
  const std::vector<CacheKey> old_keys = MakeKeys(limit, "old");
  const std::vector<CacheKey> new_keys = MakeKeys(kWriteBacks, "new");
  for (auto _ : state) {
    state.SetIterationTime(WriteBackSeconds(limit, old_keys, new_keys));
  }
  state.counters["ns_per_page"] = NsPerItem(state, kWriteBacks);
}
BENCHMARK(BM_WriteBackCompletionAtLimit)
    ->ArgName("limit")
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Both limits in one run, alternating, so the ratio is measured under the same conditions.
void BM_WriteBackCompletionFlatness(benchmark::State& state) {
  const std::vector<CacheKey> old_keys = MakeKeys(10000, "old");
  const std::vector<CacheKey> new_keys = MakeKeys(kWriteBacks, "new");
  double small = 0;
  double large = 0;
  for (auto _ : state) {
    const double a = WriteBackSeconds(1000, old_keys, new_keys);
    const double b = WriteBackSeconds(10000, old_keys, new_keys);
    small += a;
    large += b;
    state.SetIterationTime(a + b);
  }
  const double pages = static_cast<double>(state.iterations()) * kWriteBacks;
  state.counters["ns_per_page_1k"] = small / pages * 1e9;
  state.counters["ns_per_page_10k"] = large / pages * 1e9;
  state.counters["ratio_10k_to_1k"] = large / small;
}
BENCHMARK(BM_WriteBackCompletionFlatness)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
