#pragma once

// Set-up shared by the scheduler benchmarks: configurations, distinct prompts, and a model
// that answers every plan the way the executor would.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/execution_event.h"
#include "scheduler/execution_plan.h"
#include "scheduler/scheduler.h"

namespace vantrel::bench {

constexpr int32_t kPageTokens = 16;

inline CacheGroupConfig BenchGroup(std::string id) {
  CacheGroupConfig group;
  group.group_id = std::move(id);
  group.block_granularity = kPageTokens;
  group.total_pages = 1 << 20;
  return group;
}

// One full-attention group of 16-token pages (and a 1,024-token sliding window when asked),
// 16-token prefix pages, the host tier off unless `host_pages` is given.
inline SchedulerConfig BenchConfig(int32_t max_batch_size, int32_t device_pages, bool sliding,
                                   int32_t host_pages = 0) {
  SchedulerConfig config;
  config.prefix_granularity = kPageTokens;
  config.num_device_pages = device_pages;
  config.num_host_pages = host_pages;
  config.disable_l2_cache = host_pages < 2;
  config.cache_groups = {BenchGroup("full")};
  if (sliding) {
    CacheGroupConfig window = BenchGroup("swa");
    window.retention = CacheGroupConfig::Retention::SlidingWindow;
    window.sliding_window_tokens = 1024;
    config.cache_groups.push_back(window);
  }
  config.max_scheduled_tokens = 1 << 16;
  config.max_batch_size = max_batch_size;
  return config;
}

// `n` prompts of `tokens` tokens that share no prefix page with each other or with another
// `salt`.
inline std::vector<RequestSpec> DistinctPrompts(int n, int32_t tokens, int32_t max_new_tokens,
                                                int salt) {
  std::vector<RequestSpec> specs;
  specs.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    RequestSpec spec;
    // Appended piecewise: GCC 12 warns about a concatenation of temporaries at -O3.
    spec.request_id = std::to_string(salt);
    spec.request_id.append(1, 'r').append(std::to_string(i));
    spec.max_new_tokens = max_new_tokens;
    spec.tokens.resize(static_cast<std::size_t>(tokens));
    for (int32_t t = 0; t < tokens; ++t) {
      spec.tokens[static_cast<std::size_t>(t)] = (salt * 7919 + i * 104729 + t) % 150000;
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

// What the executor reports for a plan: one token per decode and per prefill chunk that
// completes its prompt, then every copy done.
inline ExecutionEvent ModelReports(const ExecutionPlan& plan, int32_t token = 7) {
  ExecutionEvent event;
  for (const auto& batch : plan.batches) {
    if (const auto* cache = std::get_if<CacheBatch>(&batch)) {
      if (const auto* loads = std::get_if<LoadBackBatch>(cache)) {
        for (const uint32_t id : loads->op_ids) {
          event.events.emplace_back(cache::LoadBackDone{id, true});
        }
      } else {
        for (const uint32_t id : std::get<WriteBackBatch>(*cache).op_ids) {
          event.events.emplace_back(cache::WriteBackDone{id});
        }
      }
    }
  }
  const auto& forward = std::get<ForwardBatch>(plan.batches.front());
  const std::size_t prefills = forward.extend_prefix_lens.size();
  for (std::size_t i = 0; i < forward.request_ids.size(); ++i) {
    forward::ExtendResult result{forward.request_ids[i], {}, {}};
    const bool completes =
        i >= prefills ||
        forward.extend_prefix_lens[i] + forward.input_lengths[i] == forward.prefill_lengths[i];
    if (completes) {
      result.tokens.push_back(token);
    }
    event.events.emplace_back(std::move(result));
  }
  return event;
}

// Steps until every request decodes (each with one decode in flight once this returns the
// plan of that step, unanswered).
inline ExecutionPlan StepUntilAllDecode(Scheduler& scheduler) {
  while (true) {
    ExecutionPlan plan = scheduler.NextExecutionPlan();
    const auto& forward = std::get<ForwardBatch>(plan.batches.front());
    if (forward.extend_prefix_lens.empty() &&
        forward.request_ids.size() == scheduler.Requests().size()) {
      return plan;
    }
    scheduler.Advance(ModelReports(plan));
  }
}

// Steady decode: requests of 2,048-token contexts, staggered by up to a page so that pages
// complete on different steps, each allowed kDecodeSteps steps and a page more.
constexpr int32_t kDecodeContext = 2048;
constexpr int kDecodeSteps = 512;

inline std::vector<RequestSpec> SteadyDecodePrompts(int requests) {
  std::vector<RequestSpec> specs =
      DistinctPrompts(requests, kDecodeContext, kDecodeSteps + kPageTokens, 2);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    specs[i].tokens.resize(specs[i].tokens.size() - i % kPageTokens);
  }
  return specs;
}

// A scheduler with `specs` prefilled and in steady decode (the plan of the step that made them
// all decode answered), on a device pool that holds their growth over kDecodeSteps.
inline std::unique_ptr<Scheduler> SteadyDecodeScheduler(const std::vector<RequestSpec>& specs,
                                                        bool sliding) {
  const auto requests = static_cast<int32_t>(specs.size());
  const int32_t pages = (kDecodeContext + kPageTokens + kDecodeSteps) / kPageTokens + 2;
  const int32_t groups = sliding ? 2 : 1;
  auto scheduler =
      std::make_unique<Scheduler>(BenchConfig(requests, requests * pages * groups + 1, sliding));
  scheduler->SubmitRequests(specs);
  scheduler->Advance(ModelReports(StepUntilAllDecode(*scheduler)));
  return scheduler;
}

}  // namespace vantrel::bench
