// What requests that wait and cannot fit add to every step: 16 decoding requests fill the device
// pool, and a second scheduler, identical but for W waiting prompts that the pool cannot take,
// steps alongside it. The difference of their step times, per waiting request, is the cost of
// keeping one waiting.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "scheduler_bench_support.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

constexpr int kDecoders = 16;
constexpr int kSteps = 24;
constexpr int kWarmSteps = 2;  // the first attempt hashes every waiting prompt, once

// One plan and its Advance, timed without building the model's reports.
[[gnu::always_inline]] inline double TimedStep(Scheduler& scheduler) {
  const Clock::time_point start = Clock::now();
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  const Clock::time_point planned = Clock::now();
  const ExecutionEvent event = bench::ModelReports(plan);
  const Clock::time_point advance = Clock::now();
  scheduler.Advance(event);
  const Clock::time_point stop = Clock::now();
  return std::chrono::duration<double>((planned - start) + (stop - advance)).count();
}

// The same step on each scheduler, under names a profiler can tell apart (callgrind's
// --toggle-collect=*StepIdle* and *StepLoaded*): each holds its own copy of the step, which
// identical-code folding must not merge.
[[gnu::noinline, gnu::no_icf]] double StepIdle(Scheduler& scheduler) {
  return TimedStep(scheduler);
}
[[gnu::noinline, gnu::no_icf]] double StepLoaded(Scheduler& scheduler) {
  return TimedStep(scheduler);
}

// Device LCM blocks in use.
int32_t UsedBlocks(const Scheduler& scheduler) {
  return scheduler.DevicePool().NumLcmBlocks() - scheduler.DevicePool().NumEmptyLcmBlocks();
}

SchedulerConfig OverloadConfig(int waiting, int32_t device_pages, bool sliding) {
  SchedulerConfig config =
      bench::BenchConfig(kDecoders + waiting + kDecoders, device_pages, sliding);
  config.max_scheduled_tokens = 8192;
  return config;
}

// Waiting prompts and the decoders' prompts have one length. The decoders' output limit outlasts
// set-up and the measured steps, keeps them out of capacity retraction and keeps what their
// admission reserves for output small. With a window group they are admitted one at a time: a
// prefill chunk holds pages for all of its tokens during its step, and room for 16 such chunks
// would leave room for waiting prompts once the decoders' early tokens left the window.
struct Layout {
  int32_t prompt;
  bool sliding;
  int32_t decoder_output;
};
constexpr Layout kLayouts[] = {{1024, false, 32}, {8192, true, 64}};

// Staggered by up to a page, so that one of them completes a page, and changes the cache, on
// every step.
std::vector<RequestSpec> Decoders(const Layout& layout) {
  std::vector<RequestSpec> specs =
      bench::DistinctPrompts(kDecoders, layout.prompt, layout.decoder_output, 30);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    specs[i].tokens.resize(specs[i].tokens.size() - i % bench::kPageTokens);
  }
  return specs;
}

// Steps until all of the scheduler's requests decode, within `limit` steps; the most device LCM
// blocks used on the way, 0 if they did not get there.
int32_t AllDecode(Scheduler& scheduler, int limit) {
  int32_t peak = 0;
  for (int step = 0; step < limit; ++step) {
    const ExecutionPlan plan = scheduler.NextExecutionPlan();
    peak = std::max(peak, UsedBlocks(scheduler));
    scheduler.Advance(bench::ModelReports(plan));
    if (scheduler.DecodingSize() == static_cast<int32_t>(scheduler.Requests().size())) {
      return peak;
    }
  }
  return 0;
}

// Admits the decoders and steps until they all decode; the most device LCM blocks used on the
// way, 0 if they did not get there.
int32_t StartDecoders(Scheduler& scheduler, const Layout& layout) {
  const std::vector<RequestSpec> specs = Decoders(layout);
  if (!layout.sliding) {
    scheduler.SubmitRequests(specs);
    return AllDecode(scheduler, 1000);
  }
  int32_t peak = 0;
  for (const RequestSpec& spec : specs) {
    scheduler.SubmitRequests({spec});
    const int32_t used = AllDecode(scheduler, 1000);
    if (used == 0) {
      return 0;
    }
    peak = std::max(peak, used);
  }
  return peak;
}

// The 16 decoders in steady decode on a pool of exactly what they need on the way there and
// then to their output limit (less than a waiting prompt needs), and `waiting` prompts
// submitted after them; null if the decoders do not all reach decode.
std::unique_ptr<Scheduler> Overloaded(int waiting, const Layout& layout) {
  int32_t held = 0;
  int32_t peak = 0;
  {
    const int32_t groups = layout.sliding ? 2 : 1;
    const int32_t ample = kDecoders * groups * (layout.prompt / bench::kPageTokens + 8) + 1;
    Scheduler probe(OverloadConfig(0, ample, layout.sliding));
    peak = StartDecoders(probe, layout);
    held = UsedBlocks(probe);
  }
  const int32_t growth =
      kDecoders * (layout.sliding ? 2 : 1) * (layout.decoder_output / bench::kPageTokens + 1);
  auto scheduler = std::make_unique<Scheduler>(
      OverloadConfig(waiting, std::max(peak, held + growth) + 1, layout.sliding));
  if (peak == 0 || StartDecoders(*scheduler, layout) == 0) {
    return nullptr;
  }
  scheduler->SubmitRequests(bench::DistinctPrompts(waiting, layout.prompt, 1, 31));
  return scheduler;
}

// range(0): 0 for 1,024-token prompts and one full-attention group, 1 for 8,192-token prompts
// and full attention plus a 1,024-token window; range(1): waiting prompts.
void BM_WaitingThatCannotFit(benchmark::State& state) {
  const Layout& layout = kLayouts[state.range(0)];
  const auto waiting = static_cast<int>(state.range(1));
  const std::unique_ptr<Scheduler> idle = Overloaded(0, layout);
  const std::unique_ptr<Scheduler> loaded = Overloaded(waiting, layout);
  if (idle == nullptr || loaded == nullptr) {
    state.SkipWithError("the decoders did not all reach decode on their pool");
    return;
  }
  for (int i = 0; i < kWarmSteps; ++i) {
    TimedStep(*idle);
    TimedStep(*loaded);
  }
  double idle_seconds = 0;
  double loaded_seconds = 0;
  for (auto _ : state) {
    idle_seconds += StepIdle(*idle);
    loaded_seconds += StepLoaded(*loaded);
    if (loaded->WaitingSize() != waiting || loaded->DecodingSize() != kDecoders ||
        idle->DecodingSize() != kDecoders) {
      const std::string message = "left steady state: " + std::to_string(loaded->WaitingSize()) +
                                  " waiting, " + std::to_string(loaded->DecodingSize()) +
                                  " decoding";
      state.SkipWithError(message.c_str());
      return;
    }
  }
  const double steps = static_cast<double>(state.iterations());
  state.counters["step_us_idle"] = idle_seconds / steps * 1e6;
  state.counters["step_us_loaded"] = loaded_seconds / steps * 1e6;
  state.counters["ns_per_waiting"] = (loaded_seconds - idle_seconds) / steps / waiting * 1e9;
  state.counters["used_blocks"] = UsedBlocks(*loaded);
  state.counters["pool_blocks"] = loaded->DevicePool().NumLcmBlocks();
}
BENCHMARK(BM_WaitingThatCannotFit)
    ->ArgNames({"window", "waiting"})
    ->ArgsProduct({{0, 1}, {100, 1600}})
    ->Iterations(kSteps)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
