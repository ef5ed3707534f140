// The caller's side of a step at batch size 1,024: applying the forward results of decoding
// requests, and building the forward batch of 1,024 decodes against copying its page ids.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "scheduler/operations/forward_batch.h"
#include "scheduler_bench_support.h"

namespace {

using namespace vantrel;

constexpr int kRequests = 1024;
constexpr int kSteps = 512;

// 1,024 decoding requests answered with one token each per advance; the plan that gives each
// its next decode in flight is made outside the measurement.
void BM_AdvanceDecodeResults(benchmark::State& state) {
  const int32_t pages_per_request = (64 + kSteps) / bench::kPageTokens + 4;
  Scheduler scheduler(bench::BenchConfig(kRequests, kRequests * pages_per_request + 1, false));
  scheduler.SubmitRequests(bench::DistinctPrompts(kRequests, 64, kSteps + 8, 1));
  ExecutionEvent event = bench::ModelReports(bench::StepUntilAllDecode(scheduler));
  for (auto _ : state) {
    scheduler.Advance(event);
    state.PauseTiming();
    event = bench::ModelReports(scheduler.NextExecutionPlan());
    state.ResumeTiming();
  }
  state.counters["per_request"] = bench::NsPerItem(state, kRequests);
}
BENCHMARK(BM_AdvanceDecodeResults)->Iterations(kSteps)->Unit(benchmark::kMicrosecond);

constexpr int kPagesPerTable = 128;

// 1,024 decode operations with two groups of 128 pages each.
std::vector<ForwardOperation> DecodeOperations() {
  std::vector<ForwardOperation> ops;
  ops.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    DecodeOperation op;
    op.request_id = std::to_string(i);
    op.request_pool_index = i + 1;
    op.input_length = 1;
    op.prefill_length = 2048;
    for (const char* group : {"full", "swa"}) {
      std::vector<int32_t>& row = op.block_tables[group];
      row.resize(kPagesPerTable);
      for (int p = 0; p < kPagesPerTable; ++p) {
        row[static_cast<std::size_t>(p)] = i * kPagesPerTable + p + 1;
      }
    }
    ops.emplace_back(std::move(op));
  }
  return ops;
}

void BM_ForwardBatchOfDecodes(benchmark::State& state) {
  const std::vector<ForwardOperation> source = DecodeOperations();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ForwardOperation> ops = source;
    state.ResumeTiming();
    ForwardBatch batch(std::move(ops));
    benchmark::DoNotOptimize(batch.flat_block_tables);
    state.PauseTiming();
    // Freed outside the measurement, as the plan outlives the step.
    { ForwardBatch dropped = std::move(batch); }
    state.ResumeTiming();
  }
  state.counters["per_request"] = bench::NsPerItem(state, kRequests);
}
BENCHMARK(BM_ForwardBatchOfDecodes)->Unit(benchmark::kMicrosecond);

// The floor: the same page ids copied into buffers that already exist.
void BM_MemcpyOfDecodePageIds(benchmark::State& state) {
  const std::vector<ForwardOperation> source = DecodeOperations();
  std::vector<const int32_t*> rows;
  for (const ForwardOperation& op : source) {
    for (const auto& [group, row] : std::get<DecodeOperation>(op).block_tables) {
      rows.push_back(row.data());
    }
  }
  std::vector<int32_t> full(static_cast<std::size_t>(kRequests) * kPagesPerTable);
  std::vector<int32_t> swa(full.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < source.size(); ++i) {
      std::memcpy(full.data() + i * kPagesPerTable, rows[2 * i], kPagesPerTable * sizeof(int32_t));
      std::memcpy(swa.data() + i * kPagesPerTable, rows[2 * i + 1],
                  kPagesPerTable * sizeof(int32_t));
    }
    benchmark::DoNotOptimize(full.data());
    benchmark::DoNotOptimize(swa.data());
    benchmark::ClobberMemory();
  }
  state.counters["per_request"] = bench::NsPerItem(state, kRequests);
}
BENCHMARK(BM_MemcpyOfDecodePageIds)->Unit(benchmark::kMicrosecond);

}  // namespace
