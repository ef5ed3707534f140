// What requests that wait for room add to a step: 16 decoding requests hold the whole device
// pool, and every waiting prompt is refused on every step until one of them finishes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "scheduler_bench_support.h"

namespace {

using namespace vantrel;

constexpr int kDecoders = 16;
// Below the output that makes a request eligible for capacity retraction, so the decoders are
// never taken for the waiting prompts; their first chunk reserves pages for all of it.
constexpr int32_t kDecoderOutput = 4000;
constexpr int kSteps = 64;

// Out of line for the profiler (callgrind --toggle-collect=*OneWaitingStep*); the executor's
// reports are built outside the measurement.
[[gnu::noinline]] void OneWaitingStep(Scheduler& scheduler, benchmark::State& state) {
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  state.PauseTiming();
  const ExecutionEvent event = bench::ModelReports(plan);
  state.ResumeTiming();
  scheduler.Advance(event);
}

// The decoders' prompts are staggered by up to a page, so that some decoder completes and
// publishes a page on every step.
std::vector<RequestSpec> Decoders(int32_t prompt) {
  std::vector<RequestSpec> specs = bench::DistinctPrompts(kDecoders, prompt, kDecoderOutput, 30);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    specs[i].tokens.resize(specs[i].tokens.size() - i % bench::kPageTokens);
  }
  return specs;
}

int32_t UsedPages(const Scheduler& scheduler) {
  return scheduler.DevicePool().NumLcmBlocks() - scheduler.DevicePool().NumEmptyLcmBlocks();
}

// Admits the decoders one at a time, so that only the last one's prefill needs more than it
// keeps; the most device pages a plan held meanwhile.
int32_t StartDecoders(Scheduler& scheduler, int32_t prompt) {
  int32_t peak = 0;
  for (RequestSpec& spec : Decoders(prompt)) {
    scheduler.SubmitRequests({std::move(spec)});
    while (true) {
      const ExecutionPlan plan = scheduler.NextExecutionPlan();
      peak = std::max(peak, UsedPages(scheduler));
      scheduler.Advance(bench::ModelReports(plan));
      if (scheduler.DecodingSize() == static_cast<int32_t>(scheduler.Requests().size())) {
        break;
      }
    }
  }
  return peak;
}

SchedulerConfig Config(bool sliding, int32_t device_pages, int waiting) {
  SchedulerConfig config = bench::BenchConfig(kDecoders + waiting + 8, device_pages, sliding);
  config.max_scheduled_tokens = 1 << 20;
  return config;
}

// Argument 0: waiting requests; argument 1: 0 for 1,024-token prompts and one group, 1 for
// 8,192-token prompts and full attention plus a 1,024-token window.
void BM_StepWithWaitingRequests(benchmark::State& state) {
  const auto waiting = static_cast<int>(state.range(0));
  const bool sliding = state.range(1) != 0;
  const int32_t prompt = sliding ? 8192 : 1024;
  // The pool the decoders fill, with a few pages to spare: far fewer than a waiting prompt
  // needs, as its prefill needs what the last decoder's did.
  int32_t peak = 0;
  {
    Scheduler roomy(Config(sliding, 1 << 18, 0));
    peak = StartDecoders(roomy, prompt);
  }
  Scheduler scheduler(Config(sliding, peak + 8 + 1, waiting));
  StartDecoders(scheduler, prompt);
  scheduler.SubmitRequests(bench::DistinctPrompts(waiting, prompt, 64, 31));
  // The first attempt hashes each waiting prompt, once for its whole life.
  scheduler.Advance(bench::ModelReports(scheduler.NextExecutionPlan()));
  for (auto _ : state) {
    OneWaitingStep(scheduler, state);
  }
  if (scheduler.WaitingSize() != waiting || scheduler.DecodingSize() != kDecoders) {
    state.SkipWithError("a waiting request was admitted or a decoder left");
  }
  state.counters["free_lcm_blocks"] =
      static_cast<double>(scheduler.DevicePool().NumEmptyLcmBlocks());
}
BENCHMARK(BM_StepWithWaitingRequests)
    ->ArgsProduct({{0, 100, 1600}, {0, 1}})
    ->Iterations(kSteps)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
