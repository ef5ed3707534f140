// One scheduler step as the serving loop sees it: steady decode at growing batch sizes, a step
// that admits a burst of long prompts into a pool full of cached pages, and what a request that
// stays blocked adds to every step.
#include <benchmark/benchmark.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cache/prefix/prefix_hasher.h"
#include "scheduler_bench_support.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

constexpr int32_t kContext = bench::kDecodeContext;
constexpr int kDecodeSteps = bench::kDecodeSteps;

// Kept out of line so that a profiler can count this cycle alone (callgrind's
// --toggle-collect=*OneDecodeStep*). The executor's reports are built outside the measurement.
[[gnu::noinline]] void OneDecodeStep(Scheduler& scheduler, benchmark::State& state) {
  const ExecutionPlan plan = scheduler.NextExecutionPlan();
  state.PauseTiming();
  const ExecutionEvent event = bench::ModelReports(plan);
  state.ResumeTiming();
  scheduler.Advance(event);
}

// Requests of 2,048-token contexts (staggered by up to a page, so that pages complete on
// different steps) in steady decode: each iteration is one NextExecutionPlan and the Advance
// that answers it. Every 16th step of a request completes a page, which is published then.
void SteadyDecode(benchmark::State& state, bool sliding) {
  const auto requests = static_cast<int>(state.range(0));
  const std::unique_ptr<Scheduler> scheduler =
      bench::SteadyDecodeScheduler(bench::SteadyDecodePrompts(requests), sliding);
  for (auto _ : state) {
    OneDecodeStep(*scheduler, state);
  }
  state.counters["per_request"] = bench::NsPerItem(state, requests);
}

void BM_SteadyDecodeCycle(benchmark::State& state) { SteadyDecode(state, false); }
BENCHMARK(BM_SteadyDecodeCycle)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(kDecodeSteps)
    ->Unit(benchmark::kMicrosecond);

void BM_SteadyDecodeCycleTwoGroups(benchmark::State& state) { SteadyDecode(state, true); }
BENCHMARK(BM_SteadyDecodeCycleTwoGroups)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(kDecodeSteps)
    ->Unit(benchmark::kMicrosecond);

constexpr int kBurst = 16;

// A device pool whose every page is cached by finished requests, ready for bursts of 16 new
// 2,048-token prompts that must evict as much. A burst is finished after its step, so that its
// pages keep the pool full of cached pages for the next one.
struct FullCacheBursts {
  static SchedulerConfig Config() {
    const int32_t burst_pages = kBurst * (kContext / bench::kPageTokens + 1);
    SchedulerConfig config = bench::BenchConfig(kBurst, 4 * burst_pages + 1, false);
    config.max_scheduled_tokens = kBurst * kContext;
    return config;
  }

  FullCacheBursts() : scheduler(Config()) {
    // Five bursts through a pool that holds four: every page ends up cached but those that held
    // only a request's last token.
    for (int round = 0; round < 5; ++round) {
      scheduler.SubmitRequests(Next());
      finish(scheduler.NextExecutionPlan());
    }
  }

  std::vector<RequestSpec> Next() { return bench::DistinctPrompts(kBurst, kContext, 1, salt++); }

  // Finishes the burst `plan` admitted; false when it did not admit the whole burst.
  bool finish(const ExecutionPlan& plan) {
    if (std::get<ForwardBatch>(plan.batches.front()).request_ids.size() != kBurst) {
      return false;
    }
    scheduler.Advance(bench::ModelReports(plan));
    ExecutionEvent finish;
    for (const auto& request : scheduler.Requests()) {
      finish.events.emplace_back(forward::Finish{request->request_id});
    }
    scheduler.Advance(finish);
    scheduler.NextExecutionPlan();  // removes them
    return true;
  }

  Scheduler scheduler;
  int salt = 10;
};

// One step that admits a burst into the full cache.
void BM_AdmitBurstIntoFullCache(benchmark::State& state) {
  FullCacheBursts bursts;
  for (auto _ : state) {
    state.PauseTiming();
    bursts.scheduler.SubmitRequests(bursts.Next());
    state.ResumeTiming();
    ExecutionPlan plan = bursts.scheduler.NextExecutionPlan();
    state.PauseTiming();
    const bool admitted = bursts.finish(plan);
    state.ResumeTiming();
    if (!admitted) {
      state.SkipWithError("the burst was not admitted whole");
      break;
    }
  }
  state.counters["per_prompt"] = bench::NsPerItem(state, kBurst);
}
BENCHMARK(BM_AdmitBurstIntoFullCache)->Iterations(32)->Unit(benchmark::kMicrosecond);

// Out of line, so that a profiler can count each alone (callgrind's
// --toggle-collect=*AdmitOneBurst* and *HashOneBurst*).
[[gnu::noinline]] ExecutionPlan AdmitOneBurst(Scheduler& scheduler) {
  return scheduler.NextExecutionPlan();
}
[[gnu::noinline]] void HashOneBurst(
    const std::vector<std::vector<std::span<const int32_t>>>& pages) {
  for (const auto& prompt : pages) {
    benchmark::DoNotOptimize(ComputePrefixHashes(prompt, ""));
  }
}

// The same step against the hashing it cannot do without, in one run: each iteration times the
// step that admits a burst, then the prefix hasher over the same prompts' full pages. Counters:
// microseconds per burst of each and their ratio.
void BM_AdmitBurstAgainstHashing(benchmark::State& state) {
  FullCacheBursts bursts;
  double admit_seconds = 0;
  double hash_seconds = 0;
  for (auto _ : state) {
    const std::vector<RequestSpec> burst = bursts.Next();
    bursts.scheduler.SubmitRequests(burst);
    auto start = Clock::now();
    ExecutionPlan plan = AdmitOneBurst(bursts.scheduler);
    admit_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!bursts.finish(plan)) {
      state.SkipWithError("the burst was not admitted whole");
      return;
    }
    std::vector<std::vector<std::span<const int32_t>>> pages(burst.size());
    for (std::size_t i = 0; i < burst.size(); ++i) {
      for (std::size_t t = 0; t + bench::kPageTokens <= burst[i].tokens.size();
           t += bench::kPageTokens) {
        pages[i].push_back(std::span(burst[i].tokens).subspan(t, bench::kPageTokens));
      }
    }
    start = Clock::now();
    HashOneBurst(pages);
    hash_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["admit_us"] = admit_seconds / n * 1e6;
  state.counters["hash_us"] = hash_seconds / n * 1e6;
  state.counters["ratio"] = admit_seconds / hash_seconds;
}
BENCHMARK(BM_AdmitBurstAgainstHashing)->Iterations(32)->Unit(benchmark::kMicrosecond);

constexpr int32_t kCachedPages = 100000;
constexpr int kRunning = 100;
constexpr int32_t kRunningPages = kCachedPages / 2 / kRunning;
constexpr int kBlockedSteps = 24;

// 100,000 cached pages, half of them held by 100 decoding requests, the other half left by
// finished ones, no page free beyond a margin for the decoders' growth. Argument 0: nothing
// else waits; 1: a waiting prompt whose first chunk must reserve more than the cache can give
// (it rehashes its prompt at every attempt); 2: a decoding request whose caller raised its
// reserve beyond what the cache can give.
// Out of line for the profiler, as OneDecodeStep.
[[gnu::noinline]] ExecutionPlan OneStep(Scheduler& scheduler) {
  ExecutionPlan plan = scheduler.NextExecutionPlan();
  scheduler.Advance(bench::ModelReports(plan));
  return plan;
}

void BM_StepWithBlockedRequest(benchmark::State& state) {
  const auto blocked = static_cast<int>(state.range(0));
  const int32_t margin = kRunning * (kBlockedSteps / bench::kPageTokens + 2) + 64;
  SchedulerConfig config = bench::BenchConfig(kRunning + 2, kCachedPages + margin + 1, false);
  config.max_scheduled_tokens = 8192;
  Scheduler scheduler(config);
  const int32_t tokens = kRunningPages * bench::kPageTokens;
  // The cached half: prefilled, then finished.
  scheduler.SubmitRequests(bench::DistinctPrompts(kRunning, tokens, 1, 20));
  bench::StepUntilAllDecode(scheduler);
  ExecutionEvent finish;
  for (const auto& request : scheduler.Requests()) {
    finish.events.emplace_back(forward::Finish{request->request_id});
  }
  scheduler.Advance(finish);
  // The pinned half: decoding requests whose prompt pages are cached too; their output limit
  // keeps them out of capacity retraction.
  scheduler.SubmitRequests(bench::DistinctPrompts(kRunning, tokens, 4000, 21));
  ExecutionPlan plan = bench::StepUntilAllDecode(scheduler);
  scheduler.Advance(bench::ModelReports(plan));
  if (blocked == 1) {
    scheduler.SubmitRequests(
        bench::DistinctPrompts(1, (kCachedPages / 2 + margin + 16) * bench::kPageTokens, 1, 22));
  } else if (blocked == 2) {
    const std::string id = scheduler.Requests().back()->request_id;
    ExecutionEvent raise;
    raise.events.emplace_back(
        forward::UpdateReserveNumTokens{id, (kCachedPages / 2 + margin + 16) * bench::kPageTokens});
    scheduler.Advance(raise);
  }
  // The first attempt hashes the waiting prompt, once for its whole life; what is measured is
  // what staying blocked adds to each later step.
  plan = OneStep(scheduler);
  for (auto _ : state) {
    plan = OneStep(scheduler);
  }
  state.counters["used_pages"] = static_cast<double>(scheduler.DevicePool().NumLcmBlocks() -
                                                     scheduler.DevicePool().NumEmptyLcmBlocks());
}
BENCHMARK(BM_StepWithBlockedRequest)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(kBlockedSteps)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
