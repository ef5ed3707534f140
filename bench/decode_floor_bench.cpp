// The scheduler's steady decode cycle against the floor of what a decode step must do, measured
// side by side: every iteration runs one floor step and one scheduler cycle over the same
// requests, each timed on its own, so that both see the same machine at the same moment.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cache/prefix/prefix_hasher.h"
#include "decode_floor.h"
#include "scheduler_bench_support.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

// The scheduler's half of a cycle, in two out-of-line pieces that a profiler can count alone
// (callgrind's --toggle-collect=*OneDecodeStep*), leaving out the model's reports built between
// them. The plan is dropped inside the second.
[[gnu::noinline]] ExecutionPlan OneDecodeStepPlan(Scheduler& scheduler, BlockTableLayout layout) {
  return scheduler.NextExecutionPlan(layout);
}

[[gnu::noinline]] void OneDecodeStepAdvance(Scheduler& scheduler, ExecutionPlan& plan,
                                            const ExecutionEvent& event) {
  scheduler.Advance(event);
  plan = ExecutionPlan{};  // after Advance, which is then no tail call that a profiler may lose
}

// The floor hashes pages byte for byte as the prefix hasher does; checked once on set-up.
bool FloorHashesAsTheScheduler(const RequestSpec& spec) {
  const std::span<const int32_t> tokens(spec.tokens);
  const std::vector<std::span<const int32_t>> pages{tokens.first(16), tokens.subspan(16, 16)};
  const std::vector<std::string> hashes = ComputePrefixHashes(pages, "");
  unsigned char first[32];
  unsigned char second[32];
  bench::DecodeFloor::HashPage({}, pages[0].data(), first);
  bench::DecodeFloor::HashPage(first, pages[1].data(), second);
  return hashes[0] == bench::DecodeFloor::Hex(first) &&
         hashes[1] == bench::DecodeFloor::Hex(second);
}

double Seconds(Clock::time_point start, Clock::time_point stop) {
  return std::chrono::duration<double>(stop - start).count();
}

// range(0) requests of 2,048-token contexts (staggered by up to a page) in steady decode, with
// one full-attention group or, with `sliding`, full attention and a 1,024-token window.
// Counters, in nanoseconds per request per step: the floor, the scheduler's whole cycle and its
// planning and Advance halves, and the ratio of cycle to floor. `layout` is the plan's block
// tables: rows and flat buffers as a C++ caller gets them by default, or the flat buffers only,
// as the Python module plans (it builds rows from them when they are read).
void FloorAgainstCycle(benchmark::State& state, bool sliding,
                       BlockTableLayout layout = BlockTableLayout::kRowsAndFlat) {
  const auto requests = static_cast<int>(state.range(0));
  const std::vector<RequestSpec> specs = bench::SteadyDecodePrompts(requests);
  if (!FloorHashesAsTheScheduler(specs.front())) {
    state.SkipWithError("the floor hashes pages otherwise than the prefix hasher");
    return;
  }
  bench::DecodeFloor floor(specs, sliding ? 1024 : 0, bench::kDecodeSteps);
  const std::unique_ptr<Scheduler> scheduler = bench::SteadyDecodeScheduler(specs, sliding);
  std::vector<bench::FloorReport> reports;
  for (const RequestSpec& spec : specs) {
    reports.push_back({spec.request_id, 7});
  }
  double floor_seconds = 0;
  double plan_seconds = 0;
  double advance_seconds = 0;
  for (auto _ : state) {
    const Clock::time_point floor_start = Clock::now();
    floor.Step(reports);
    const Clock::time_point plan_start = Clock::now();
    ExecutionPlan plan = OneDecodeStepPlan(*scheduler, layout);
    const Clock::time_point plan_stop = Clock::now();
    const ExecutionEvent event = bench::ModelReports(plan);
    const Clock::time_point advance_start = Clock::now();
    OneDecodeStepAdvance(*scheduler, plan, event);
    const Clock::time_point advance_stop = Clock::now();
    floor_seconds += Seconds(floor_start, plan_start);
    plan_seconds += Seconds(plan_start, plan_stop);
    advance_seconds += Seconds(advance_start, advance_stop);
    if (scheduler->DecodingSize() != requests) {
      state.SkipWithError("a request left steady decode");
      return;
    }
  }
  const double scale = 1e9 / (static_cast<double>(state.iterations()) * requests);
  state.counters["floor_ns"] = floor_seconds * scale;
  state.counters["sched_ns"] = (plan_seconds + advance_seconds) * scale;
  state.counters["plan_ns"] = plan_seconds * scale;
  state.counters["advance_ns"] = advance_seconds * scale;
  state.counters["ratio"] = (plan_seconds + advance_seconds) / floor_seconds;
  benchmark::DoNotOptimize(floor.FlatRows(0).data());
}

void BM_DecodeFloorVsCycle(benchmark::State& state) { FloorAgainstCycle(state, false); }
BENCHMARK(BM_DecodeFloorVsCycle)
    ->ArgName("requests")
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(bench::kDecodeSteps)
    ->Unit(benchmark::kMicrosecond);

void BM_DecodeFloorVsCycleTwoGroups(benchmark::State& state) { FloorAgainstCycle(state, true); }
BENCHMARK(BM_DecodeFloorVsCycleTwoGroups)
    ->ArgName("requests")
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(bench::kDecodeSteps)
    ->Unit(benchmark::kMicrosecond);

void BM_DecodeFloorVsCycleFlatOnly(benchmark::State& state) {
  FloorAgainstCycle(state, false, BlockTableLayout::kFlatOnly);
}
BENCHMARK(BM_DecodeFloorVsCycleFlatOnly)
    ->ArgName("requests")
    ->Arg(64)
    ->Arg(1024)
    ->Iterations(bench::kDecodeSteps)
    ->Unit(benchmark::kMicrosecond);

void BM_DecodeFloorVsCycleTwoGroupsFlatOnly(benchmark::State& state) {
  FloorAgainstCycle(state, true, BlockTableLayout::kFlatOnly);
}
BENCHMARK(BM_DecodeFloorVsCycleTwoGroupsFlatOnly)
    ->ArgName("requests")
    ->Arg(64)
    ->Arg(1024)
    ->Iterations(bench::kDecodeSteps)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
