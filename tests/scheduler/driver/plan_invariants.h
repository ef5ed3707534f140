#pragma once

// What every plan of the randomized driver must keep, one named invariant each, and what the
// scheduler's records must agree with after every advance. Each invariant reports through
// gtest; a fatal failure ends the plan's check.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "scheduler/driver/driver_model.h"
#include "scheduler/driver/operation_positions.h"
#include "scheduler/driver/scheduler_driver_support.h"
#include "scheduler/operations/prefill_chunk.h"
#include "scheduler/scheduler.h"

namespace vantrel::testing {

// What the invariants read besides the plan: the scheduler once it made the plan, the case it
// runs, each request's state before the plan was made, the driver's records, and whether
// planning retracted a request.
struct PlanContext {
  const Scheduler& scheduler;
  const DriverCase& c;
  const std::map<std::string, std::string>& states_before;
  const std::map<std::string, Model>& models;
  bool retracted = false;

  const SchedulerConfig& config() const { return scheduler.Config(); }
};

// A device page: group and kernel page id.
using DevicePage = std::pair<std::size_t, int32_t>;

// The forward batch comes first, within the batch size, then the write-backs, then the
// load-backs; with the host tier off there are no copies.
inline void ExpectBatchesInOrder(const PlanContext& context, const ExecutionPlan& plan) {
  ASSERT_FALSE(plan.batches.empty());
  ASSERT_TRUE(std::holds_alternative<ForwardBatch>(plan.batches.front()));
  const ForwardBatch& batch = ForwardOf(plan);
  const std::size_t ops = batch.request_ids.size();
  ASSERT_EQ(batch.extend_prefix_lens.size() + batch.decode_input_ids.size(), ops);
  ASSERT_LE(ops, static_cast<std::size_t>(context.config().max_batch_size));
  std::size_t order = 0;
  for (std::size_t b = 1; b < plan.batches.size(); ++b) {
    const auto* cache = std::get_if<CacheBatch>(&plan.batches[b]);
    ASSERT_NE(cache, nullptr) << "a second forward batch";
    const std::size_t rank = std::holds_alternative<WriteBackBatch>(*cache) ? 1 : 2;
    ASSERT_GT(rank, order) << "cache batches out of order";
    order = rank;
  }
  if (!context.c.host) {
    ASSERT_EQ(plan.batches.size(), 1u) << "copies with the host tier off";
  }
}

// Decodes of role D charge nothing; a decode retried by capacity retraction may take the
// budget below zero by at most its own input beyond one token. Role D runs one local prefill at
// most, role P no decode, an unmixed step prefills or decodes; a mixed step's decodes leave the
// hold-back to prefill work that waits (a decode retried after a retraction aside).
inline void ExpectTokenBudgetKept(const PlanContext& context, const ForwardBatch& batch) {
  const DriverCase& c = context.c;
  const SchedulerConfig& config = context.config();
  const std::size_t prefills = batch.extend_prefix_lens.size();
  const std::size_t decodes = batch.decode_input_ids.size();
  int64_t prefill_tokens = 0;
  int64_t decode_tokens = 0;
  for (std::size_t i = 0; i < batch.request_ids.size(); ++i) {
    (i < prefills ? prefill_tokens : decode_tokens) += batch.input_lengths[i];
  }
  const int64_t charged = prefill_tokens + (c.role == Role::D ? 0 : decode_tokens);
  ASSERT_LE(charged, config.max_scheduled_tokens + (c.decode_input_tokens - 1))
      << prefills << " prefills of " << prefill_tokens << " tokens, " << decodes << " decodes of "
      << decode_tokens;
  if (c.role == Role::D) {
    ASSERT_LE(prefills, 1u) << "role D runs at most one local prefill";
    ASSERT_LE(prefill_tokens, config.max_scheduled_tokens);
  }
  if (c.role == Role::P) {
    ASSERT_EQ(decodes, 0u) << "the prefill worker decoded locally";
  }
  if (c.role == Role::Fused && !c.mixed) {
    ASSERT_TRUE(prefills == 0 || decodes == 0) << "an unmixed step holds prefills and decodes";
  }
  if (c.role == Role::Fused && c.mixed && !context.retracted) {
    const bool prefill_waits = std::any_of(
        context.states_before.begin(), context.states_before.end(), [](const auto& entry) {
          return entry.second == "Submitted" || entry.second == "Prefilling" ||
                 entry.second == "Retracted";
        });
    if (prefill_waits) {
      ASSERT_LE(decode_tokens, config.max_scheduled_tokens -
                                   MinPrefillChunkTokens(context.scheduler.Coordinator()))
          << "decodes took the prefill hold-back";
    }
  }
}

// The executor feeds its own token, except for a request's first decode on a worker of a
// disaggregated pair, which carries the token that came with its prefill; a hand-over carries
// the request's latest token and the candidates that came with it.
inline void ExpectDecodeInputs(const PlanContext& context, const ExecutionPlan& plan) {
  const ForwardBatch& batch = ForwardOf(plan);
  const std::size_t prefills = batch.extend_prefix_lens.size();
  for (std::size_t d = 0; d < batch.decode_input_ids.size(); ++d) {
    const std::string& id = batch.request_ids[prefills + d];
    const Request* request = context.scheduler.FindRequest(id);
    ASSERT_NE(request, nullptr);
    const auto before = context.states_before.find(id);
    const bool first = context.c.role == Role::D && before != context.states_before.end() &&
                       before->second == "PrefillDone";
    ASSERT_EQ(batch.decode_input_ids[d], first ? request->tokens.tokens.back() : -1) << id;
    ASSERT_TRUE(batch.spec_candidate_ids[d].empty()) << id;
  }
  if (!plan.remote_decode) {
    return;
  }
  const ForwardBatch& handed = *plan.remote_decode;
  for (std::size_t d = 0; d < handed.request_ids.size(); ++d) {
    const std::string& id = handed.request_ids[d];
    const auto before = context.states_before.find(id);
    ASSERT_TRUE(before != context.states_before.end() && before->second == "PrefillDone") << id;
    ASSERT_EQ(handed.decode_input_ids[d], context.scheduler.FindRequest(id)->tokens.tokens.back());
    ASSERT_EQ(handed.spec_candidate_ids[d], context.models.at(id).candidates) << id;
  }
}

// Each prefill feeds its request's own tokens, and only the step's last prefill may leave its
// prompt unfinished.
inline void ExpectPrefillInputsAreTheTokens(const PlanContext& context, const ForwardBatch& batch) {
  const std::size_t prefills = batch.extend_prefix_lens.size();
  std::size_t input_at = 0;
  for (std::size_t i = 0; i < prefills; ++i) {
    if (i + 1 < prefills) {
      ASSERT_TRUE(CompletesPrefill(batch, i))
          << "prefill " << i << " of " << batch.request_ids[i]
          << " leaves its prompt unfinished but is not the step's last prefill";
    }
    const Request* request = context.scheduler.FindRequest(batch.request_ids[i]);
    ASSERT_NE(request, nullptr);
    const auto length = static_cast<std::size_t>(batch.input_lengths[i]);
    const auto first = request->tokens.tokens.begin() + batch.extend_prefix_lens[i];
    ASSERT_TRUE(std::equal(batch.input_ids.begin() + static_cast<std::ptrdiff_t>(input_at),
                           batch.input_ids.begin() + static_cast<std::ptrdiff_t>(input_at + length),
                           first))
        << "prefill input of " << batch.request_ids[i] << " is not its tokens";
    input_at += length;
  }
  ASSERT_EQ(input_at, batch.input_ids.size());
}

// No request has two operations in a step, and every local operation is a forward in flight of
// a request in a forward state.
inline void ExpectOneOperationPerRequest(const PlanContext& context, const ExecutionPlan& plan) {
  std::set<std::string> seen;
  for (const std::optional<ForwardBatch>* remote : {&plan.remote_prefill, &plan.remote_decode}) {
    if (remote->has_value()) {
      for (const std::string& id : (*remote)->request_ids) {
        ASSERT_TRUE(seen.insert(id).second) << id << " twice in one step";
      }
    }
  }
  for (const std::string& id : ForwardOf(plan).request_ids) {
    ASSERT_TRUE(seen.insert(id).second) << id << " twice in one step";
    const Request* request = context.scheduler.FindRequest(id);
    ASSERT_NE(request, nullptr) << id;
    ASSERT_TRUE(InForwardState(*request)) << id << " in " << request->StateName();
    ASSERT_GE(request->forwardResources("driver").forwards_in_flight, 1);
  }
}

// Role D admits one request at a time for a remote prefill, over the whole prompt; role P hands
// requests over as decodes.
inline void ExpectRemoteBatchesOfTheirRole(const PlanContext& context, const ExecutionPlan& plan) {
  if (plan.remote_prefill) {
    const ForwardBatch& prefill = *plan.remote_prefill;
    ASSERT_EQ(context.c.role, Role::D);
    ASSERT_EQ(prefill.request_ids.size(), 1u);
    ASSERT_EQ(prefill.decode_input_ids.size(), 0u);
    ASSERT_EQ(StateOf(context.scheduler, prefill.request_ids.front()), "RemotePrefilling");
    ASSERT_EQ(prefill.extend_prefix_lens.front() + prefill.input_lengths.front(),
              prefill.prefill_lengths.front())
        << "a remote admission must cover the whole prompt";
  }
  if (plan.remote_decode) {
    ASSERT_EQ(context.c.role, Role::P);
    ASSERT_EQ(plan.remote_decode->extend_prefix_lens.size(), 0u);
  }
}

// Every page a batch names is a live page of its request's tables; `named` collects them.
inline void ExpectTablesNameLivePages(const PlanContext& context, const ExecutionPlan& plan,
                                      std::set<DevicePage>& named) {
  CheckBatchTables(context.scheduler, ForwardOf(plan), "forward", named);
  for (const auto& [label, remote] : {std::pair{"remote prefill", &plan.remote_prefill},
                                      std::pair{"remote decode", &plan.remote_decode}}) {
    if (remote->has_value()) {
      CheckBatchTables(context.scheduler, **remote, label, named);
    }
  }
}

// Every position an operation writes has a live page in its row, in every group. A decode
// writes from the position of the token it feeds: the request's last token, moved on by what
// its forwards still in flight bring. A remote prefill needs, in a sliding window, the
// positions the first decode attends to, which a device hit or the peer must fill.
inline void ExpectRowsCoverWrites(const PlanContext& context, const ForwardBatch& batch,
                                  bool remote) {
  const std::vector<CacheGroupSpec> groups = GroupSpecs(context.scheduler);
  for (std::size_t i = 0; i < batch.request_ids.size(); ++i) {
    const std::string& id = batch.request_ids[i];
    const Model& model = context.models.at(id);
    const bool prefill = i < batch.extend_prefix_lens.size();
    const OperationShape shape = ShapeAt(
        context.c, batch, i, prefill ? 0 : PlannedPosition(context.scheduler, id, model), model);
    const std::vector<std::vector<int32_t>> rows = RowsOf(context.scheduler, batch, i);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      PositionRange range = WrittenPositions(groups[g], shape);
      if (remote) {
        range = RemotePrefillPositions(groups[g], range);
      }
      if (const std::optional<int32_t> position = UncoveredPosition(groups[g], rows[g], range)) {
        FAIL() << (remote    ? "remote prefill"
                   : prefill ? "prefill"
                             : "decode")
               << " of " << id << " writes position " << *position << " of group "
               << context.config().cache_groups[g].group_id << " (positions " << range.begin
               << " to " << range.end - 1 << ") but its row [" << DescribeRow(rows[g])
               << "] has no page there; the request holds "
               << context.scheduler.RequestTokenSize(id) << " tokens with " << model.owed.size()
               << " forwards in flight";
      }
    }
  }
}

// Fresh pages belong to an operation of the plan and are not in the device index yet; `fresh`
// collects them.
inline void ExpectFreshPagesUncached(const PlanContext& context, const ExecutionPlan& plan,
                                     const std::set<DevicePage>& named,
                                     std::set<DevicePage>& fresh) {
  for (const auto& [group_id, pages] : plan.pages_to_zero) {
    const std::size_t group = GroupOf(context.scheduler, group_id);
    for (const int32_t page : pages) {
      ASSERT_TRUE(fresh.emplace(group, page).second) << "page to zero listed twice: " << page;
      ASSERT_TRUE(named.contains({group, page}))
          << "page to zero " << page << " of group " << group_id << " is in no operation";
      ASSERT_FALSE(IndexedDevicePage(context.scheduler, group, page))
          << "page to zero " << page << " of group " << group_id << " is already cached";
    }
  }
}

// Load-back destinations are an operation's pages, not zeroed, and indexed only once the copy
// has landed.
inline void ExpectLoadBacksIntoUncachedPages(const PlanContext& context, const ExecutionPlan& plan,
                                             const std::set<DevicePage>& named,
                                             const std::set<DevicePage>& fresh) {
  const auto* load_backs = CacheBatchOf<LoadBackBatch>(plan);
  for (std::size_t op = 0; load_backs != nullptr && op < load_backs->op_ids.size(); ++op) {
    for (std::size_t t = 0; t < load_backs->dst_pages[op].size(); ++t) {
      const std::size_t group = load_backs->group_ids[op][t];
      const int32_t page = load_backs->dst_pages[op][t];
      ASSERT_TRUE(named.contains({group, page}))
          << "load-back destination " << page << " is in no operation of the plan";
      ASSERT_FALSE(fresh.contains({group, page}))
          << "load-back destination " << page << " is also a page to zero";
      ASSERT_FALSE(IndexedDevicePage(context.scheduler, group, page))
          << "load-back destination " << page << " is cached before its copy landed";
    }
  }
}

// Write-backs copy into host pages they hold; pinned ones read device pages they hold. Role D
// starts no pinned stores.
inline void ExpectWriteBacksHoldTheirPages(const PlanContext& context, const ExecutionPlan& plan) {
  const Scheduler& scheduler = context.scheduler;
  const auto* write_backs = CacheBatchOf<WriteBackBatch>(plan);
  for (std::size_t op = 0; write_backs != nullptr && op < write_backs->op_ids.size(); ++op) {
    if (context.c.role == Role::D) {
      ASSERT_FALSE(write_backs->source_pinned[op]) << "role D started pinned stores";
    }
    for (std::size_t t = 0; t < write_backs->dst_pages[op].size(); ++t) {
      const std::size_t group = write_backs->group_ids[op][t];
      ASSERT_TRUE(LivePage(scheduler, scheduler.HostPool(), group, write_backs->dst_pages[op][t]))
          << "write-back into host page " << write_backs->dst_pages[op][t] << " that is not held";
      if (write_backs->source_pinned[op]) {
        ASSERT_TRUE(LiveDevicePage(scheduler, group, write_backs->src_pages[op][t]))
            << "pinned write-back from device page " << write_backs->src_pages[op][t]
            << " that is not held";
      }
    }
  }
}

// The storage keys stay within their limit, and the running requests hold no more LCM blocks
// than the device pool has handed out.
inline void ExpectCacheWithinBounds(const PlanContext& context) {
  const Scheduler& scheduler = context.scheduler;
  const CacheCoordinator& coordinator = scheduler.Coordinator();
  ASSERT_LE(coordinator.storageKeys().size(), coordinator.storageKeyLimit());
  ASSERT_LE(scheduler.ActiveLcmBlocks(),
            scheduler.DevicePool().NumLcmBlocks() - scheduler.DevicePool().NumEmptyLcmBlocks());
}

// Every invariant of a plan, in this order; the first fatal failure ends the check.
inline void CheckPlan(const PlanContext& context, const ExecutionPlan& plan) {
  std::set<DevicePage> named;
  std::set<DevicePage> fresh;
  const std::function<void()> invariants[] = {
      [&] { ExpectBatchesInOrder(context, plan); },
      [&] { ExpectTokenBudgetKept(context, ForwardOf(plan)); },
      [&] { ExpectDecodeInputs(context, plan); },
      [&] { ExpectPrefillInputsAreTheTokens(context, ForwardOf(plan)); },
      [&] { ExpectOneOperationPerRequest(context, plan); },
      [&] { ExpectRemoteBatchesOfTheirRole(context, plan); },
      [&] { ExpectTablesNameLivePages(context, plan, named); },
      [&] { ExpectRowsCoverWrites(context, ForwardOf(plan), false); },
      [&] {
        if (plan.remote_prefill) {
          ExpectRowsCoverWrites(context, *plan.remote_prefill, true);
        }
      },
      [&] { ExpectFreshPagesUncached(context, plan, named, fresh); },
      [&] { ExpectLoadBacksIntoUncachedPages(context, plan, named, fresh); },
      [&] { ExpectWriteBacksHoldTheirPages(context, plan); },
      [&] { ExpectCacheWithinBounds(context); },
  };
  for (const std::function<void()>& invariant : invariants) {
    invariant();
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
  }
}

// After each advance: every request the driver ended is finished, every other one holds the
// tokens its results brought, with as many forwards in flight as it owes results for and as
// many stale results as were planned before the caller retracted it.
inline void ExpectRecordsMatchModels(const Scheduler& scheduler,
                                     const std::map<std::string, Model>& models) {
  for (const auto& [id, model] : models) {
    const Request* request = scheduler.FindRequest(id);
    if (model.done) {
      if (request != nullptr) {
        ASSERT_TRUE(request->Is<fsm::Finished>()) << id << " is " << request->StateName();
      }
      continue;
    }
    ASSERT_NE(request, nullptr) << id << " vanished";
    ASSERT_FALSE(request->Is<fsm::Finished>()) << id << " finished behind the model's back";
    ASSERT_EQ(scheduler.RequestTokenSize(id), model.prompt + model.generated) << id;
    const auto stale = static_cast<int32_t>(std::count_if(
        model.owed.begin(), model.owed.end(), [](const Owed& owed) { return owed.stale; }));
    ASSERT_EQ(static_cast<int32_t>(request->stale_results.size()), stale)
        << id << " in " << request->StateName();
    if (InForwardState(*request)) {
      ASSERT_EQ(request->forwardResources("driver").forwards_in_flight,
                static_cast<int32_t>(model.owed.size()) - stale)
          << id << " in " << request->StateName();
    } else {
      ASSERT_EQ(static_cast<int32_t>(model.owed.size()), stale)
          << id << " owes results in " << request->StateName();
    }
  }
}

}  // namespace vantrel::testing
