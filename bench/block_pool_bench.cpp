// Page acquisition and release through the pool and its counted handles, against a plain
// free list of page ids doing the same number of acquisitions and releases. Arguments: the
// group's packing and the pool size in LCM blocks; the pool hands LCM blocks out first in,
// first out, so a large pool cycles through cold blocks while a free list reuses hot ids.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "cache/core/block_pool.h"

namespace {

constexpr int32_t kBatch = 64;

void BM_BlockPoolAcquireRelease(benchmark::State& state) {
  const int packing = static_cast<int>(state.range(0));
  const int32_t lcm_blocks = static_cast<int32_t>(state.range(1));
  vantrel::BlockPool pool(lcm_blocks, {packing});
  for (auto _ : state) {
    std::vector<vantrel::CacheBlockRef> pages = pool.AcquireBlocks(0, kBatch, {});
    benchmark::DoNotOptimize(pages.data());
    pages.clear();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BlockPoolAcquireRelease)->ArgsProduct({{1, 16}, {64, 4096}});

void BM_BlockPoolSingleAcquireRelease(benchmark::State& state) {
  const int packing = static_cast<int>(state.range(0));
  const int32_t lcm_blocks = static_cast<int32_t>(state.range(1));
  vantrel::BlockPool pool(lcm_blocks, {packing});
  std::vector<vantrel::CacheBlockRef> held;
  held.reserve(kBatch);
  for (auto _ : state) {
    for (int32_t i = 0; i < kBatch; ++i) {
      held.push_back(std::move(pool.AcquireBlocks(0, 1, {})[0]));
    }
    benchmark::DoNotOptimize(held.data());
    held.clear();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BlockPoolSingleAcquireRelease)->ArgsProduct({{1, 16}, {64, 4096}});

void BM_VectorFreeList(benchmark::State& state) {
  const int packing = static_cast<int>(state.range(0));
  const int32_t lcm_blocks = static_cast<int32_t>(state.range(1));
  std::vector<int32_t> free_list;
  for (int32_t id = lcm_blocks * packing; id >= 1; --id) {
    free_list.push_back(id);
  }
  for (auto _ : state) {
    std::vector<int32_t> pages;
    pages.reserve(kBatch);
    for (int32_t i = 0; i < kBatch; ++i) {
      pages.push_back(free_list.back());
      free_list.pop_back();
    }
    benchmark::DoNotOptimize(pages.data());
    for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
      free_list.push_back(*it);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_VectorFreeList)->ArgsProduct({{1, 16}, {64, 4096}});

}  // namespace
