#pragma once

// A seeded caller of the scheduler over a device tier of a few LCM blocks, in every role, that
// behaves as a serving process may: requests whose prompt and limit reach the size limit, half
// of them over shared prefixes, some without a limit of their own; results a plan late; a
// Retract at any moment (at the limit and one token short of it too), with the operations in
// flight answered afterwards or never; aborts of running requests whose id is then used again;
// a decode worker's peer that reports a remote prefill after the caller retracted it.
//
// What it requires: every event it sends is taken without an exception; after every advance
// each request holds exactly the tokens its own results brought, with as many forwards in
// flight as it owes results for; no operation is planned for a request while results of an
// operation planned before its Retract (or of an ended request under its id) may still come;
// every plan's tables name live pages of the request's tables, with a page for every position
// an operation writes; every request ends, with no stretch of steps that runs nothing while a
// request could run and nothing is in flight; and at the end every page is back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/driver/operation_positions.h"
#include "scheduler/driver/scheduler_driver_support.h"
#include "scheduler/driver/small_tier_case.h"
#include "scheduler/driver/small_tier_ledger.h"
#include "scheduler/driver/warning_log.h"
#include "scheduler/operations/forward_helpers.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_test_support.h"

namespace vantrel::testing {

class SmallTierDriver {
 public:
  // Plans in a row that change nothing while a request could run and nothing is in flight: a
  // stall.
  static constexpr int kStallSteps = 4;
  // Every request ends within this many steps of its submission.
  static constexpr int kLifeSteps = 1000;
  // Capacity retractions of one request in a row without a token in between: a livelock.
  static constexpr int32_t kFruitlessRetractions = 12;

  SmallTierDriver(const SmallTierCase& c, uint32_t seed, bool trace)
      : case_(c),
        config_(SmallTierConfig(c)),
        scheduler_(config_),
        rng_(seed ^ 0x9e3779b9u),
        trace_(trace),
        limit_(scheduler_.MaxSingleRequestTokens()),
        specs_(GroupSpecs(scheduler_)) {
    const int32_t g = c.granularity;
    for (const int32_t length :
         {std::max(g, limit_ / 2 / g * g), std::max(g, (limit_ - c.width - 1) / g * g)}) {
      std::vector<int32_t> prefix(static_cast<std::size_t>(length));
      for (int32_t& token : prefix) {
        token = Uniform(1, 30000);
      }
      prefixes_.push_back(std::move(prefix));
    }
    submit_at_.push_back(0);
    for (int32_t i = 1; i < c.requests; ++i) {
      submit_at_.push_back(submit_at_.back() + Uniform(0, 6));
    }
  }

  // The first rule the run broke, with its step; none when it kept them all.
  std::optional<std::string> Run() {
    for (step_ = 0; step_ < 4 * kLifeSteps && !failure_; ++step_) {
      SubmitDue();
      if (!failure_) {
        PlanStep();
      }
      if (!failure_) {
        ReportStep();
      }
      if (!failure_) {
        CheckRecords();
      }
      if (!failure_) {
        WatchProgress();
      }
      if (!failure_ && AllEnded()) {
        break;
      }
    }
    if (!failure_) {
      Drain();
    }
    return failure_;
  }

  int steps() const { return step_; }
  int retractions() const { return retractions_; }
  int caller_retractions() const { return caller_retractions_; }
  // The most steps a request took from its submission to its end.
  int longest_life() const { return longest_life_; }

 private:
  int32_t Uniform(int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng_);
  }
  bool Chance(int n) { return Uniform(0, n - 1) == 0; }

  void Fail(const std::string& what) {
    if (!failure_) {
      failure_ = "step " + std::to_string(step_) + ": " + what;
    }
  }

  void Trace(const std::string& line) const {
    if (trace_) {
      std::fprintf(stderr, "[small-tier] %d %s\n", step_, line.c_str());
    }
  }

  // The caller may end a request in this state with Finish rather than Abort.
  bool Finishable(std::string_view state) const {
    if (state == "Retracted") {
      return true;
    }
    return case_.role != Role::P && (state == "PrefillDone" || state == "Decoding");
  }

  // A retracted request holding `tokens` must be admitted again: it is below its own limit, or
  // a new request of that many tokens would be accepted.
  bool MustRun(const RequestLife& life, int32_t tokens) const {
    if (case_.role == Role::P) {
      return tokens <= limit_;
    }
    return (life.max_new_tokens > 0 && tokens < life.token_limit) || tokens + case_.width <= limit_;
  }

  // ---- submission ----

  void SubmitDue() {
    while (!submit_at_.empty() && submit_at_.front() <= step_) {
      submit_at_.erase(submit_at_.begin());
      Submit("r" + std::to_string(next_id_++));
    }
    for (auto it = reuse_waiting_.begin(); it != reuse_waiting_.end();) {
      if (scheduler_.FindRequest(*it) == nullptr) {
        Submit(*it);
        it = reuse_waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Submit(const std::string& id) {
    const int32_t w = case_.width;
    RequestLife life;
    life.submitted_at = step_;
    life.tokens_at_retraction = -1;
    if (case_.role == Role::P) {
      // The size limit counts the prompt alone; the request ends with its hand-over.
      life.prompt = Chance(4) ? Uniform(1, limit_) : std::max(1, limit_ - Uniform(0, 2));
      life.max_new_tokens = Uniform(0, 4);
      life.token_limit = life.prompt;
      life.target = life.prompt + 1;
    } else {
      const int kind = Uniform(0, 9);
      if (kind <= 4 || (kind == 5 && w == 1)) {
        // Prompt and limit at the size limit, or a token or two below.
        life.token_limit = std::max(w + 1, limit_ - Uniform(0, 2));
        const int32_t most = life.token_limit - w;
        life.prompt = Chance(4) ? Uniform(1, most) : Uniform(std::max(1, most / 2), most);
        life.max_new_tokens = life.token_limit - life.prompt;
        life.target = life.token_limit;
      } else if (kind == 5) {
        // A limit below the decode width.
        life.max_new_tokens = Uniform(1, w - 1);
        life.prompt = std::max(1, limit_ - w - Uniform(0, 1));
        life.token_limit = life.prompt + life.max_new_tokens;
        life.target = life.token_limit;
      } else {
        // No limit of its own: ended at the size limit, now and then sooner, or (kind 9) only
        // past it.
        const int32_t most = limit_ - w;
        life.prompt = Chance(2) ? Uniform(std::max(1, most / 2), most) : Uniform(1, most);
        life.token_limit = limit_;
        life.target = kind == 9   ? limit_ + Uniform(1, 12)
                      : Chance(4) ? Uniform(life.prompt + 1, limit_)
                                  : limit_;
      }
    }
    RequestSpec spec;
    spec.request_id = id;
    spec.max_new_tokens = life.max_new_tokens;
    const std::vector<int32_t>& prefix = prefixes_[static_cast<std::size_t>(Uniform(0, 1))];
    const bool shared = Chance(2);
    for (int32_t i = 0; i < life.prompt; ++i) {
      spec.tokens.push_back(shared && i < static_cast<int32_t>(prefix.size())
                                ? prefix[static_cast<std::size_t>(i)]
                                : Uniform(1, 30000));
    }
    life.tokens = life.prompt;
    if (case_.role != Role::Fused) {
      life.bootstrap_at = step_ + Uniform(0, 2);
    }
    try {
      scheduler_.SubmitRequests({spec});
    } catch (const std::exception& error) {
      Fail("SubmitRequests refused " + id + " (" + std::to_string(life.prompt) + " tokens, limit " +
           std::to_string(life.max_new_tokens) + ", size limit " + std::to_string(limit_) +
           "): " + error.what());
      return;
    }
    RequestLedger& ledger = ledgers_[id];
    ledger.reuse = false;
    if (!ledger.dropped.empty()) {
      // The results of the ended request under this id never come: the new one waits for them
      // until the caller gives up on it.
      life.end_at = step_ + Uniform(10, 40);
    }
    ledger.lives.push_back(life);
    Trace("submit " + id + " prompt " + std::to_string(life.prompt) + " max_new " +
          std::to_string(life.max_new_tokens) + " target " + std::to_string(life.target));
  }

  // ---- planning ----

  // Takes a plan and checks it.
  void PlanStep() {
    ExecutionPlan plan;
    try {
      plan = scheduler_.NextExecutionPlan();
    } catch (const std::exception& error) {
      Fail(std::string("NextExecutionPlan threw: ") + error.what());
      return;
    }
    const int retractions = retractions_;
    NoteRetractions();
    CheckPlan(plan);
    if (failure_) {
      return;
    }
    CheckStall(ForwardOf(plan).request_ids.empty() && !plan.remote_prefill && !plan.remote_decode &&
               plan.batches.size() == 1 && retractions_ == retractions);
    TakePlan(plan);
  }

  // A plan that changes nothing (no operation, no copy, no retraction) while a request could
  // run and the caller has nothing to send: the next plan is the same, for ever.
  void CheckStall(bool idle_plan) {
    bool pending = !copies_.empty() || !submit_at_.empty() || !reuse_waiting_.empty();
    bool runnable = false;
    for (const auto& [id, ledger] : ledgers_) {
      const RequestLife& life = ledger.life();
      pending = pending || !ledger.owed.empty();
      if (life.ended) {
        continue;
      }
      pending = pending || life.bootstrap_at || life.peer_at || life.late_peer_at || life.end_at;
      const std::string state = StateOf(scheduler_, id);
      const bool free = ledger.StaleOwed() == 0;
      // A retracted request that may never run again must have been named in a warning.
      runnable =
          runnable || (state == "Submitted" && free) ||
          (state == "Retracted" && free && (MustRun(life, life.tokens) || life.warnings == 0)) ||
          state == "Prefilling" || state == "PrefillDone" || state == "Decoding";
    }
    idle_steps_ = idle_plan && !pending && runnable ? idle_steps_ + 1 : 0;
    if (idle_steps_ >= kStallSteps) {
      Fail("no plan ran anything for " + std::to_string(idle_steps_) +
           " steps while a request could run and nothing was in flight; " + Describe());
    }
  }

  // Capacity retractions happen while a plan is made; a request retracted again and again
  // without a token in between never gets anywhere.
  void NoteRetractions() {
    for (auto& [id, ledger] : ledgers_) {
      RequestLife& life = ledger.life();
      const Request* request = scheduler_.FindRequest(id);
      if (life.ended || request == nullptr || request->num_retractions <= life.retractions) {
        continue;
      }
      const int32_t more = request->num_retractions - life.retractions;
      retractions_ += more;
      life.retractions = request->num_retractions;
      if (life.tokens > life.tokens_at_retraction) {
        life.fruitless_retractions = 0;
      }
      life.fruitless_retractions += more;
      life.tokens_at_retraction = life.tokens;
      Trace("capacity retraction of " + id + " at " + std::to_string(life.tokens) + " tokens");
      if (life.fruitless_retractions >= kFruitlessRetractions) {
        Fail(id + " was retracted for capacity " + std::to_string(life.fruitless_retractions) +
             " times in a row without a token in between; " + Describe());
      }
    }
  }

  void CheckPlan(const ExecutionPlan& plan) {
    const ForwardBatch& batch = ForwardOf(plan);
    if (trace_) {
      Trace("plan " + DescribeBatch(batch) +
            (plan.remote_prefill ? " remote prefill " + DescribeBatch(*plan.remote_prefill) : "") +
            (plan.remote_decode ? " hand-over " + DescribeBatch(*plan.remote_decode) : "") +
            " copies " + std::to_string(plan.batches.size() - 1));
    }
    std::set<std::string> seen;
    for (const auto& [label, planned] :
         {std::pair{"forward", &batch},
          std::pair{"remote prefill", plan.remote_prefill ? &*plan.remote_prefill : nullptr},
          std::pair{"hand-over", plan.remote_decode ? &*plan.remote_decode : nullptr}}) {
      if (planned == nullptr) {
        continue;
      }
      for (const std::string& id : planned->request_ids) {
        if (!seen.insert(id).second) {
          Fail(id + " has two operations in one plan");
        }
        CheckPlanned(id, label);
      }
      if (failure_) {
        return;
      }
      CheckTables(*planned, label);
      if (failure_) {
        return;
      }
    }
    CheckCoverage(batch, false);
    if (plan.remote_prefill) {
      CheckCoverage(*plan.remote_prefill, true);
    }
  }

  // An operation may be planned only for a running request that owes nobody an earlier result.
  void CheckPlanned(const std::string& id, const char* label) {
    const auto it = ledgers_.find(id);
    if (it == ledgers_.end()) {
      Fail(std::string(label) + " operation for " + id + ", which the caller never submitted");
      return;
    }
    const RequestLedger& ledger = it->second;
    if (ledger.life().ended) {
      Fail(std::string(label) + " operation for " + id + ", which the caller ended");
      return;
    }
    if (const int32_t stale = ledger.StaleOwed(); stale > 0) {
      const bool earlier = ledger.OwesEarlierRequest();
      Fail(std::string(label) + " operation for " + id + " while " + std::to_string(stale) +
           " results of operations planned before " +
           (earlier ? "its id's earlier request ended" : "the caller's Retract") +
           (ledger.dropped.empty() ? "" : " (which the caller will never send)") +
           " may still come; " + DescribeRequest(scheduler_, *scheduler_.FindRequest(id)));
      return;
    }
    const Request* request = scheduler_.FindRequest(id);
    if (request == nullptr || !InForwardState(*request)) {
      Fail(std::string(label) + " operation for " + id + " in state " + StateOf(scheduler_, id));
    }
  }

  // The shared check of the rows against the request's tables reports through gtest.
  void CheckTables(const ForwardBatch& batch, const char* label) {
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int parts = result->total_part_count();
    std::set<std::pair<std::size_t, int32_t>> named;
    CheckBatchTables(scheduler_, batch, label, named);
    if (result->total_part_count() != parts) {
      Fail(std::string("the ") + label + " batch's tables are not the requests' live pages");
    }
  }

  // Every position an operation writes has a page in its row, in every group, up to the last
  // position the request will ever need: a decode at the request's end writes no further.
  void CheckCoverage(const ForwardBatch& batch, bool remote) {
    const std::vector<std::string> ids = GroupIds(scheduler_);
    for (std::size_t i = 0; i < batch.request_ids.size(); ++i) {
      const std::string& id = batch.request_ids[i];
      const RequestLedger& ledger = ledgers_.at(id);
      const bool prefill = i < batch.extend_prefix_lens.size();
      const OperationShape shape =
          ShapeOf(batch, i, scheduler_.RequestTokenSize(id) - 1 + ledger.TokensInFlight());
      const std::vector<std::vector<int32_t>> rows = RowsOf(scheduler_, batch, i);
      for (std::size_t g = 0; g < specs_.size(); ++g) {
        PositionRange range = WrittenPositions(specs_[g], shape);
        if (!prefill) {
          range.end = std::min(range.end, std::max(range.begin + 1, ledger.life().target - 1));
        }
        if (remote) {
          range = RemotePrefillPositions(specs_[g], range);
        }
        if (const std::optional<int32_t> position = UncoveredPosition(specs_[g], rows[g], range)) {
          Fail(std::string(remote    ? "remote prefill"
                           : prefill ? "prefill"
                                     : "decode") +
               " of " + id + " writes position " + std::to_string(*position) + " of group " +
               ids[g] + " (positions " + std::to_string(range.begin) + " to " +
               std::to_string(range.end - 1) + ") but its row has no page there; " +
               DescribeRequest(scheduler_, *scheduler_.FindRequest(id)));
          return;
        }
      }
    }
  }

  // Records the results the plan's operations owe, deciding now what each will bring.
  void TakePlan(const ExecutionPlan& plan) {
    const ForwardBatch& batch = ForwardOf(plan);
    const std::size_t prefills = batch.extend_prefix_lens.size();
    for (std::size_t i = 0; i < batch.request_ids.size(); ++i) {
      RequestLedger& ledger = ledgers_.at(batch.request_ids[i]);
      const RequestLife& life = ledger.life();
      OwedOperation op;
      op.serial = ++serial_;
      op.life = ledger.current();
      op.decode = i >= prefills;
      op.due = std::max(step_ + (case_.overlap && !Chance(5) ? 1 : 0), ledger.LastDue());
      const int32_t expected = life.tokens + ledger.TokensInFlight();
      if (!op.decode) {
        // The chunk that completes the prefill brings a token, but none to a request that has
        // all it was to have (a prefill worker's final chunk always brings its first token).
        op.tokens =
            CompletesPrefill(batch, i) && (case_.role == Role::P || expected < life.target) ? 1 : 0;
      } else {
        op.tokens = std::clamp(Uniform(1, case_.width), 1, std::max(1, life.target - expected));
      }
      ledger.owed.push_back(op);
    }
    for (const std::optional<ForwardBatch>* remote : {&plan.remote_prefill, &plan.remote_decode}) {
      if (remote->has_value()) {
        for (const std::string& id : (*remote)->request_ids) {
          RequestLife& life = ledgers_.at(id).life();
          life.peer_at = step_ + Uniform(0, 3);
          life.peer_fails = Chance(12);
        }
      }
    }
    for (const auto& entry : plan.batches) {
      if (const auto* cache = std::get_if<CacheBatch>(&entry)) {
        const bool load = std::holds_alternative<LoadBackBatch>(*cache);
        const std::vector<uint32_t>& op_ids =
            load ? std::get<LoadBackBatch>(*cache).op_ids : std::get<WriteBackBatch>(*cache).op_ids;
        for (const uint32_t op_id : op_ids) {
          copies_.push_back(Copy{op_id, load, step_ + (case_.overlap && Chance(2) ? 1 : 0)});
        }
      }
    }
  }

  // ---- the caller's reports ----

  void ReportStep() {
    ExecutionEvent event;
    sim_.clear();
    for (const auto& [id, ledger] : ledgers_) {
      sim_[id] = StateOf(scheduler_, id);
    }
    std::vector<std::pair<uint64_t, std::string>> due;
    for (const auto& [id, ledger] : ledgers_) {
      for (const OwedOperation& op : ledger.owed) {
        if (op.due > step_) {
          break;
        }
        due.emplace_back(op.serial, id);
      }
    }
    std::sort(due.begin(), due.end());
    // Now and then a Retract or an abort among the results, wherever it falls.
    const auto at = [&] {
      return static_cast<std::size_t>(Uniform(0, static_cast<int32_t>(due.size())));
    };
    const std::size_t retract_at = Chance(8) ? at() : due.size() + 1;
    const std::size_t abort_at = Chance(40) ? at() : due.size() + 1;
    const bool copies_last = Chance(4);
    if (!copies_last) {
      ReportCopies(event);
    }
    for (std::size_t i = 0; i <= due.size(); ++i) {
      if (i == retract_at) {
        RetractSome(event);
      }
      if (i == abort_at) {
        AbortSome(event);
      }
      if (i < due.size()) {
        SendResult(event, due[i].second, due[i].first);
      }
    }
    if (copies_last) {
      ReportCopies(event);
    }
    PeerEvents(event);
    DelayedEnds(event);
    if (trace_) {
      Trace("advance " + DescribeEvents(event));
    }
    try {
      scheduler_.Advance(event);
    } catch (const std::exception& error) {
      Fail(std::string("Advance threw: ") + error.what() + "; the events were " +
           DescribeEvents(event));
    }
  }

  void ReportCopies(ExecutionEvent& event) {
    for (auto it = copies_.begin(); it != copies_.end();) {
      if (it->due > step_) {
        ++it;
        continue;
      }
      if (it->load) {
        event.events.emplace_back(cache::LoadBackDone{it->op_id, true});
      } else {
        event.events.emplace_back(cache::WriteBackDone{it->op_id});
      }
      it = copies_.erase(it);
    }
  }

  // The result of operation `serial`, unless a Retract or an end earlier in the same events
  // put it off or dropped it.
  void SendResult(ExecutionEvent& event, const std::string& id, uint64_t serial) {
    RequestLedger& ledger = ledgers_.at(id);
    if (ledger.owed.empty() || ledger.owed.front().serial != serial ||
        ledger.owed.front().due > step_) {
      return;
    }
    const OwedOperation op = ledger.owed.front();
    ledger.owed.pop_front();
    std::vector<int32_t> tokens;
    for (int32_t t = 0; t < op.tokens; ++t) {
      tokens.push_back(Uniform(1, 30000));
    }
    event.events.emplace_back(forward::ExtendResult{id, std::move(tokens), {}});
    if (op.stale) {
      return;
    }
    RequestLife& life = ledger.life();
    life.tokens += op.tokens;
    if (op.tokens > 0 && sim_[id] == "PrefillAwaitingResult") {
      sim_[id] = "PrefillDone";
    }
    AfterResult(event, id, op.tokens > 0);
  }

  // What the caller does when a result has landed: it ends a request that has all it was to
  // have, and now and then retracts one at its limit or one token short of it instead.
  void AfterResult(ExecutionEvent& event, const std::string& id, bool grew) {
    if (case_.role == Role::P) {
      return;
    }
    RequestLedger& ledger = ledgers_.at(id);
    RequestLife& life = ledger.life();
    const std::string& state = sim_[id];
    const bool may_retract = case_.retracts_in_flight || ledger.LiveOwed() == 0;
    if (life.tokens >= life.target && (state == "PrefillDone" || state == "Decoding")) {
      if (grew && may_retract && Chance(6)) {
        Retract(event, id);
        life.end_at = step_ + Uniform(1, 20);
        return;
      }
      ledger.reuse = MayReuse(ledger) && Chance(8);
      End(event, id, forward::Finish{id});
      return;
    }
    const bool at_limit = life.tokens == life.token_limit || life.tokens == life.token_limit - 1 ||
                          life.tokens == life.target - 1;
    if (grew && at_limit && may_retract && ForwardStateName(state) && Chance(4)) {
      Retract(event, id);
    }
  }

  // A running request, drawn among those the caller may retract now.
  std::optional<std::string> SomeRunning(bool idle_only) {
    std::vector<std::string> ids;
    for (const auto& [id, ledger] : ledgers_) {
      if (!ledger.life().ended && ForwardStateName(sim_[id]) &&
          (!idle_only || ledger.LiveOwed() == 0)) {
        ids.push_back(id);
      }
    }
    if (ids.empty()) {
      return std::nullopt;
    }
    return ids[static_cast<std::size_t>(Uniform(0, static_cast<int32_t>(ids.size()) - 1))];
  }

  void RetractSome(ExecutionEvent& event) {
    if (const std::optional<std::string> id = SomeRunning(!case_.retracts_in_flight)) {
      Retract(event, *id);
    }
  }

  // An abort, most often of a request with a forward in flight, whose id then serves again.
  void AbortSome(ExecutionEvent& event) {
    std::optional<std::string> id;
    std::vector<std::string> busy;
    for (const auto& [candidate, ledger] : ledgers_) {
      if (!ledger.life().ended && ledger.LiveOwed() > 0) {
        busy.push_back(candidate);
      }
    }
    if (!busy.empty()) {
      id = busy[static_cast<std::size_t>(Uniform(0, static_cast<int32_t>(busy.size()) - 1))];
    } else {
      id = SomeRunning(false);
    }
    if (id) {
      RequestLedger& ledger = ledgers_.at(*id);
      ledger.reuse = MayReuse(ledger) && !Chance(3);
      End(event, *id, forward::Abort{*id});
    }
  }

  // Whether the caller may submit another request under the id once its request has ended.
  bool MayReuse(const RequestLedger& ledger) const {
    return ledger.lives.size() < 3 && (case_.reuses_busy_ids || ledger.LiveOwed() == 0);
  }

  void Retract(ExecutionEvent& event, const std::string& id) {
    event.events.emplace_back(forward::Retract{id});
    sim_[id] = "Retracted";
    ++caller_retractions_;
    RequestLedger& ledger = ledgers_.at(id);
    RequestLife& life = ledger.life();
    const int32_t in_flight = MakeStale(ledger, case_.drops_results, Uniform(0, 3));
    if (case_.drops_results && in_flight > 0) {
      // It waits for results that never come, until the caller ends it.
      life.end_at = step_ + Uniform(5, 40);
    }
    if (case_.role == Role::D && case_.late_peer_reports && life.peer_at && Chance(2)) {
      // The peer still reports the remote prefill it was running.
      life.late_peer_at = *life.peer_at + Uniform(0, 2);
    }
    life.peer_at.reset();
  }

  // Ends the request with `ending`; its operations in flight become stale. Their results are
  // sent all the same, some steps later, when the id is to be used again (unless this caller
  // drops them), and otherwise sent or left out at random.
  template <typename Ending>
  void End(ExecutionEvent& event, const std::string& id, Ending ending) {
    event.events.emplace_back(std::move(ending));
    sim_[id] = "Finished";
    RequestLedger& ledger = ledgers_.at(id);
    RequestLife& life = ledger.life();
    life.ended = true;
    longest_life_ = std::max(longest_life_, step_ - life.submitted_at);
    life.bootstrap_at.reset();
    life.peer_at.reset();
    life.late_peer_at.reset();
    const bool drop = ledger.reuse ? case_.drops_results : Chance(2);
    MakeStale(ledger, drop, ledger.reuse ? Uniform(1, 5) : 0);
    if (ledger.reuse) {
      reuse_waiting_.push_back(id);
    }
  }

  // Marks the request's operations in flight stale, dropping their results or sending them
  // `delay` steps later at the soonest; the count of those that were not stale yet.
  int32_t MakeStale(RequestLedger& ledger, bool drop, int delay) {
    int32_t count = 0;
    for (OwedOperation& op : ledger.owed) {
      count += op.stale ? 0 : 1;
      op.stale = true;
      op.due = std::max(op.due, step_ + delay);
    }
    if (drop) {
      ledger.dropped.insert(ledger.dropped.end(), ledger.owed.begin(), ledger.owed.end());
      ledger.owed.clear();
    }
    return count;
  }

  // Bootstraps, the peer's answers and the peer's late report of a retracted remote prefill.
  void PeerEvents(ExecutionEvent& event) {
    for (auto& [id, ledger] : ledgers_) {
      RequestLife& life = ledger.life();
      if (life.ended) {
        continue;
      }
      if (life.bootstrap_at && *life.bootstrap_at <= step_) {
        life.bootstrap_at.reset();
        if (Chance(20)) {
          End(event, id, pd::FailedEvent{id});
          continue;
        }
        event.events.emplace_back(pd::BootstrappedEvent{id});
        sim_[id] = "Submitted";
      }
      if (life.late_peer_at && *life.late_peer_at <= step_) {
        life.late_peer_at.reset();
        event.events.emplace_back(pd::RemotePrefillDoneEvent{id, Uniform(1, 30000)});
      }
      if (life.peer_at && *life.peer_at <= step_) {
        life.peer_at.reset();
        if (life.peer_fails) {
          End(event, id, pd::FailedEvent{id});
        } else if (case_.role == Role::P) {
          End(event, id, pd::SucceededEvent{id});
        } else {
          event.events.emplace_back(pd::RemotePrefillDoneEvent{id, Uniform(1, 30000)});
          ++life.tokens;
          sim_[id] = "PrefillDone";
          AfterResult(event, id, true);
        }
      }
    }
  }

  // Requests the caller gives up waiting for.
  void DelayedEnds(ExecutionEvent& event) {
    for (auto& [id, ledger] : ledgers_) {
      RequestLife& life = ledger.life();
      if (life.ended || !life.end_at || *life.end_at > step_) {
        continue;
      }
      ledger.reuse = false;
      if (Finishable(sim_[id]) && Chance(2)) {
        End(event, id, forward::Finish{id});
      } else {
        End(event, id, forward::Abort{id});
      }
    }
  }

  // ---- checks after each advance ----

  void CheckRecords() {
    for (const auto& [id, ledger] : ledgers_) {
      const RequestLife& life = ledger.life();
      const Request* request = scheduler_.FindRequest(id);
      if (life.ended) {
        if (request != nullptr && !request->Is<fsm::Finished>()) {
          Fail(id + " is " + std::string(request->StateName()) + " after the caller ended it");
        }
        continue;
      }
      if (request == nullptr || request->Is<fsm::Finished>()) {
        Fail(id + " ended behind the caller's back");
        return;
      }
      if (scheduler_.RequestTokenSize(id) != life.tokens) {
        Fail(id + " holds " + std::to_string(scheduler_.RequestTokenSize(id)) +
             " tokens, but its own results brought it to " + std::to_string(life.tokens) +
             ": a result was taken for an operation it does not answer; " +
             DescribeRequest(scheduler_, *request));
        return;
      }
      const int32_t owed = ledger.LiveOwed();
      const int32_t in_flight =
          InForwardState(*request) ? request->forwardResources("driver").forwards_in_flight : 0;
      if (in_flight != owed) {
        Fail(id + " counts " + std::to_string(in_flight) + " forwards in flight, but " +
             std::to_string(owed) + " of its operations are unanswered; " +
             DescribeRequest(scheduler_, *request));
        return;
      }
    }
  }

  // The caller reacts to the scheduler's warnings; every request ends in bounded time.
  void WatchProgress() {
    for (const std::string& line : log_.Take()) {
      Trace("warning: " + line);
      for (auto& [id, ledger] : ledgers_) {
        if (!Names(line, id) || ledger.life().ended) {
          continue;
        }
        RequestLife& life = ledger.life();
        if (++life.warnings > 2) {
          Fail("the scheduler warned " + std::to_string(life.warnings) + " times about " + id +
               ": " + line);
          return;
        }
        // A request the scheduler says waits for the caller: the caller ends it soon.
        if (!ForwardStateName(StateOf(scheduler_, id)) && !life.end_at) {
          life.end_at = step_ + Uniform(0, 30);
        }
      }
    }
    for (const auto& [id, ledger] : ledgers_) {
      const RequestLife& life = ledger.life();
      if (!life.ended && step_ - life.submitted_at > kLifeSteps) {
        Fail(id + " submitted at step " + std::to_string(life.submitted_at) +
             " has not ended after " + std::to_string(step_ - life.submitted_at) + " steps; " +
             Describe());
        return;
      }
    }
  }

  // Whether a log line names the request id as a word of its own.
  static bool Names(const std::string& line, const std::string& id) {
    for (std::size_t at = line.find(id); at != std::string::npos; at = line.find(id, at + 1)) {
      const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
      const std::size_t end = at + id.size();
      if ((at == 0 || !word(line[at - 1])) && (end == line.size() || !word(line[end]))) {
        return true;
      }
    }
    return false;
  }

  bool AllEnded() const {
    if (!submit_at_.empty() || !reuse_waiting_.empty()) {
      return false;
    }
    return std::all_of(ledgers_.begin(), ledgers_.end(),
                       [](const auto& entry) { return entry.second.life().ended; });
  }

  // ---- the end ----

  // Every result the caller still sends lands, every request ends, every copy completes, and
  // then every page is back.
  void Drain() {
    ExecutionEvent results;
    sim_.clear();
    for (auto& [id, ledger] : ledgers_) {
      sim_[id] = StateOf(scheduler_, id);
      while (!ledger.owed.empty()) {
        const OwedOperation op = ledger.owed.front();
        ledger.owed.pop_front();
        results.events.emplace_back(forward::ExtendResult{
            id, std::vector<int32_t>(static_cast<std::size_t>(op.tokens), 5), {}});
        if (!op.stale && op.tokens > 0 && sim_[id] == "PrefillAwaitingResult") {
          sim_[id] = "PrefillDone";
        }
      }
    }
    for (auto& [id, ledger] : ledgers_) {
      if (ledger.life().ended) {
        continue;
      }
      const std::string& state = sim_[id];
      const bool pinned = case_.role == Role::D && state == "RemotePrefilling";
      if (Finishable(state) && !pinned) {
        results.events.emplace_back(forward::Finish{id});
      } else {
        results.events.emplace_back(forward::Abort{id});
      }
      ledger.life().ended = true;
    }
    try {
      scheduler_.Advance(results);
    } catch (const std::exception& error) {
      Fail(std::string("Advance threw while draining: ") + error.what());
      return;
    }
    for (int round = 0; round < 8; ++round) {
      ExecutionEvent copies;
      for (const Copy& copy : copies_) {
        if (copy.load) {
          copies.events.emplace_back(cache::LoadBackDone{copy.op_id, true});
        } else {
          copies.events.emplace_back(cache::WriteBackDone{copy.op_id});
        }
      }
      copies_.clear();
      ExecutionPlan plan;
      try {
        scheduler_.Advance(copies);
        plan = scheduler_.NextExecutionPlan();
      } catch (const std::exception& error) {
        Fail(std::string("draining threw: ") + error.what());
        return;
      }
      if (!ForwardOf(plan).request_ids.empty() || plan.remote_prefill || plan.remote_decode) {
        Fail("a plan made after every request ended holds operations");
        return;
      }
      TakePlan(plan);
      if (copies_.empty()) {
        break;
      }
    }
    if (!copies_.empty() || scheduler_.TransferManager().HasTransfersInFlight()) {
      Fail("copies still in flight after draining");
      return;
    }
    if (!scheduler_.Requests().empty()) {
      Fail("requests still held after every one ended");
      return;
    }
    if (scheduler_.ActiveLcmBlocks() != 0 ||
        scheduler_.Coordinator().NumAvailableLcmBlocks() != case_.lcm_blocks) {
      Fail("after draining " + std::to_string(scheduler_.ActiveLcmBlocks()) +
           " LCM blocks are held and " +
           std::to_string(scheduler_.Coordinator().NumAvailableLcmBlocks()) + " of " +
           std::to_string(case_.lcm_blocks) + " are available");
      return;
    }
    if (!scheduler_.ClearCache() ||
        scheduler_.DevicePool().NumEmptyLcmBlocks() != scheduler_.DevicePool().NumLcmBlocks() ||
        scheduler_.HostPool().NumEmptyLcmBlocks() != scheduler_.HostPool().NumLcmBlocks()) {
      Fail("the pools are not empty after clearing the cache");
    }
  }

  // ---- descriptions ----

  std::string Describe() const {
    std::ostringstream out;
    out << "size limit " << limit_ << ", " << scheduler_.DevicePool().NumEmptyLcmBlocks()
        << " LCM blocks empty, " << scheduler_.Coordinator().NumAvailableLcmBlocks()
        << " available;";
    for (const auto& [id, ledger] : ledgers_) {
      const RequestLife& life = ledger.life();
      if (life.ended) {
        continue;
      }
      const Request* request = scheduler_.FindRequest(id);
      out << " [" << (request ? DescribeRequest(scheduler_, *request) : id + " gone") << ", target "
          << life.target << ", owes " << ledger.owed.size() << ", dropped " << ledger.dropped.size()
          << "]";
    }
    return out.str();
  }

  static std::string DescribeBatch(const ForwardBatch& batch) {
    std::string text = "[";
    for (std::size_t i = 0; i < batch.request_ids.size(); ++i) {
      const bool prefill = i < batch.extend_prefix_lens.size();
      text += (i ? " " : "") + batch.request_ids[i] +
              (prefill ? " prefill " + std::to_string(batch.extend_prefix_lens[i]) + "+" +
                             std::to_string(batch.input_lengths[i]) + "/" +
                             std::to_string(batch.prefill_lengths[i])
                       : " decode");
    }
    return text + "]";
  }

  static std::string DescribeEvents(const ExecutionEvent& event) {
    std::string text;
    for (const ExecutionEvent::Event& entry : event.events) {
      text += std::visit(
          [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, forward::ExtendResult>) {
              return "result " + e.request_id + "+" + std::to_string(e.tokens.size());
            } else if constexpr (std::is_same_v<E, forward::Finish>) {
              return "finish " + e.request_id;
            } else if constexpr (std::is_same_v<E, forward::Abort>) {
              return "abort " + e.request_id;
            } else if constexpr (std::is_same_v<E, forward::Retract>) {
              return "retract " + e.request_id;
            } else if constexpr (std::is_same_v<E, pd::BootstrappedEvent>) {
              return "bootstrapped " + e.request_id;
            } else if constexpr (std::is_same_v<E, pd::FailedEvent>) {
              return "failed " + e.request_id;
            } else if constexpr (std::is_same_v<E, pd::SucceededEvent>) {
              return "succeeded " + e.request_id;
            } else if constexpr (std::is_same_v<E, pd::RemotePrefillDoneEvent>) {
              return "remote prefill done " + e.request_id;
            } else if constexpr (std::is_same_v<E, cache::WriteBackDone>) {
              return "write-back done " + std::to_string(e.op_id);
            } else if constexpr (std::is_same_v<E, cache::LoadBackDone>) {
              return "load-back done " + std::to_string(e.op_id);
            } else {
              return "other";
            }
          },
          entry);
      text += "; ";
    }
    return text;
  }

  struct Copy {
    uint32_t op_id = 0;
    bool load = false;
    int due = 0;
  };

  const SmallTierCase case_;
  SchedulerConfig config_;
  // Before the scheduler, so that everything it logs is kept.
  WarningLog log_;
  Scheduler scheduler_;
  std::mt19937 rng_;
  bool trace_;
  const int32_t limit_;
  std::vector<CacheGroupSpec> specs_;
  std::vector<std::vector<int32_t>> prefixes_;
  std::vector<int> submit_at_;
  std::vector<std::string> reuse_waiting_;
  std::map<std::string, RequestLedger> ledgers_;
  // The caller's view of each request's state while it writes one advance's events.
  std::map<std::string, std::string> sim_;
  std::vector<Copy> copies_;
  std::optional<std::string> failure_;
  uint64_t serial_ = 0;
  int step_ = 0;
  int next_id_ = 0;
  int idle_steps_ = 0;
  int retractions_ = 0;
  int caller_retractions_ = 0;
  int longest_life_ = 0;
};

}  // namespace vantrel::testing
