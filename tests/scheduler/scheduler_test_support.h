#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "scheduler/execution_event.h"
#include "scheduler/execution_plan.h"
#include "scheduler/scheduler.h"

namespace vantrel::testing {

inline CacheGroupConfig FullGroup(std::string id = "full", int32_t page = 4, int32_t packing = 1) {
  CacheGroupConfig group;
  group.group_id = std::move(id);
  group.block_granularity = page;
  group.total_pages = 1025;
  group.cache_blocks_per_lcm_block = packing;
  group.transfer_policy = CacheTransferPolicy::FullSuffix;
  return group;
}

inline CacheGroupConfig SlidingGroup(std::string id, int32_t page, int32_t window,
                                     int32_t packing = 1) {
  CacheGroupConfig group = FullGroup(std::move(id), page, packing);
  group.retention = CacheGroupConfig::Retention::SlidingWindow;
  group.sliding_window_tokens = window;
  return group;
}

inline CacheGroupConfig StateGroup(std::string id, int32_t page, int32_t packing = 1) {
  CacheGroupConfig group = FullGroup(std::move(id), page, packing);
  group.family = CacheGroupFamily::State;
  group.transfer_policy = CacheTransferPolicy::LatestSnapshot;
  return group;
}

// One full-attention group of 4-token pages, 4-token prefix pages, both tiers on.
inline SchedulerConfig SmallConfig(Role role = Role::Fused) {
  SchedulerConfig config;
  config.prefix_granularity = 4;
  config.num_device_pages = 65;
  config.num_host_pages = 65;
  config.cache_groups = {FullGroup()};
  config.max_scheduled_tokens = 64;
  config.max_batch_size = 8;
  config.role = role;
  return config;
}

// 64-token prefix pages over 16-token pages of one full-attention group, device tier only.
inline SchedulerConfig WidePageConfig(int32_t budget) {
  SchedulerConfig config = SmallConfig();
  config.prefix_granularity = 64;
  config.cache_groups = {FullGroup("full", 16)};
  config.max_scheduled_tokens = budget;
  config.num_device_pages = 129;
  config.num_host_pages = 129;
  config.disable_l2_cache = true;
  return config;
}

// One full-attention group of 4-token pages two to an LCM block, 8-token prefix pages, four
// LCM blocks (a request may hold 32 tokens), device tier only, a budget of 8 and two requests.
inline SchedulerConfig FourBlocks(Role role, int32_t width) {
  SchedulerConfig config;
  config.role = role;
  config.prefix_granularity = 8;
  config.num_device_pages = 5;
  config.num_host_pages = 0;
  config.disable_l2_cache = true;
  config.decode_input_tokens = width;
  config.max_scheduled_tokens = 8;
  config.max_batch_size = 2;
  config.cache_groups = {FullGroup("full", 4, 2)};
  return config;
}

// The first `shared` tokens of Spec's prompts (100, 101, ...), then `own` tokens 900, 901, ...
inline std::vector<int32_t> SharedPrefixPrompt(int32_t shared, int32_t own) {
  std::vector<int32_t> prompt(static_cast<std::size_t>(shared));
  std::iota(prompt.begin(), prompt.end(), 100);
  for (int32_t t = 0; t < own; ++t) {
    prompt.push_back(900 + t);
  }
  return prompt;
}

// A prompt of `count` tokens first, first + 1, ...
inline RequestSpec Spec(std::string id, int32_t count, int32_t max_new_tokens = 16,
                        int32_t first = 100) {
  RequestSpec spec{std::move(id), std::vector<int32_t>(static_cast<std::size_t>(count)),
                   max_new_tokens};
  std::iota(spec.tokens.begin(), spec.tokens.end(), first);
  return spec;
}

inline const ForwardBatch& ForwardOf(const ExecutionPlan& plan) {
  return std::get<ForwardBatch>(plan.batches.front());
}

template <typename Batch>
const Batch* CacheBatchOf(const ExecutionPlan& plan) {
  for (const auto& batch : plan.batches) {
    if (const auto* cache = std::get_if<CacheBatch>(&batch)) {
      if (const auto* typed = std::get_if<Batch>(cache)) {
        return typed;
      }
    }
  }
  return nullptr;
}

// Whether prefill operation i of the batch computes the last token of its prefill target.
inline bool CompletesPrefill(const ForwardBatch& batch, std::size_t i) {
  return batch.extend_prefix_lens[i] + batch.input_lengths[i] == batch.prefill_lengths[i];
}

// What a model would report for a forward batch: one token per decode and per prefill chunk
// that completes its prompt, none for an intermediate chunk.
inline void AppendResults(const ForwardBatch& batch, ExecutionEvent& event, int32_t token = 7) {
  const std::size_t prefills = batch.extend_prefix_lens.size();
  for (std::size_t i = 0; i < batch.request_ids.size(); ++i) {
    forward::ExtendResult result{batch.request_ids[i], {}, {}};
    if (i >= prefills || CompletesPrefill(batch, i)) {
      result.tokens.push_back(token);
    }
    event.events.emplace_back(std::move(result));
  }
}

// Completion of every cache transfer of the plan.
inline void AppendTransfersDone(const ExecutionPlan& plan, ExecutionEvent& event,
                                bool load_success = true) {
  if (const auto* write_backs = CacheBatchOf<WriteBackBatch>(plan)) {
    for (const uint32_t id : write_backs->op_ids) {
      event.events.emplace_back(cache::WriteBackDone{id});
    }
  }
  if (const auto* load_backs = CacheBatchOf<LoadBackBatch>(plan)) {
    for (const uint32_t id : load_backs->op_ids) {
      event.events.emplace_back(cache::LoadBackDone{id, load_success});
    }
  }
}

// Plans one step and reports it as a model would: transfers first, then the forward results.
inline ExecutionPlan RunStep(Scheduler& scheduler, int32_t token = 7) {
  ExecutionPlan plan = scheduler.NextExecutionPlan();
  ExecutionEvent event;
  AppendTransfersDone(plan, event);
  AppendResults(ForwardOf(plan), event, token);
  scheduler.Advance(event);
  return plan;
}

inline void Advance(Scheduler& scheduler, ExecutionEvent::Event event) {
  ExecutionEvent events;
  events.events.push_back(std::move(event));
  scheduler.Advance(events);
}

inline std::string StateOf(const Scheduler& scheduler, const std::string& id) {
  const Request* request = scheduler.FindRequest(id);
  return request == nullptr ? "gone" : std::string(request->StateName());
}

// Brings a new request `id` to `state` through submission, steps and events: the role of the
// scheduler must allow it (Bootstrapping in P or D, PrefillAwaitingResult in P, RemotePrefilling
// in D). Prefilling uses a prompt longer than one step's budget; every other state a prompt of
// 6 tokens. In PrefillDone and Decoding one forward is left in flight.
inline void BringTo(Scheduler& scheduler, const std::string& id, std::string_view state,
                    int32_t max_new_tokens = 16) {
  const Role role = scheduler.Config().role;
  const int32_t prompt = state == "Prefilling" ? scheduler.Config().max_scheduled_tokens + 36 : 6;
  scheduler.SubmitRequests({Spec(id, prompt, max_new_tokens)});
  if (state == "Bootstrapping") {
    return;
  }
  if (role != Role::Fused) {
    Advance(scheduler, pd::BootstrappedEvent{id});
  }
  if (state == "Submitted") {
    return;
  }
  if (state == "Finished") {
    Advance(scheduler, forward::Abort{id});
    return;
  }
  scheduler.NextExecutionPlan();
  if (StateOf(scheduler, id) == state) {
    return;
  }
  if (role == Role::P) {
    Advance(scheduler, forward::ExtendResult{id, {5}, {}});
  } else if (role == Role::D) {
    Advance(scheduler, pd::RemotePrefillDoneEvent{id, 5});
  }
  if (StateOf(scheduler, id) == state) {
    return;
  }
  if (role == Role::Fused) {
    Advance(scheduler, forward::ExtendResult{id, {5}, {}});
  }
  scheduler.NextExecutionPlan();
  if (state == "Retracted") {
    Advance(scheduler, forward::Retract{id});
  }
  ASSERT_EQ(StateOf(scheduler, id), state);
}

// Runs a request through its prompt and one decode step, which publishes its prompt pages, then
// ends it; its pages stay cached.
inline void CachePrompt(Scheduler& scheduler, const RequestSpec& spec) {
  scheduler.SubmitRequests({spec});
  RunStep(scheduler);
  RunStep(scheduler);
  Advance(scheduler, forward::Finish{spec.request_id});
  scheduler.NextExecutionPlan();
}

}  // namespace vantrel::testing
