#pragma once

// The randomized driver's caller: it stands in for the model and the serving process. It
// submits requests from a few shared prefixes, runs each plan as a model would (in content mode
// following what every page holds, with plans taken ahead of results), completes or fails the
// copies, plays the peer of a disaggregated pair, injects the caller's events, valid or not,
// and at the end drains everything. What it requires of the scheduler it checks through the
// named invariants beside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "scheduler/driver/content_model.h"
#include "scheduler/driver/driver_model.h"
#include "scheduler/driver/event_oracle.h"
#include "scheduler/driver/forward_reads.h"
#include "scheduler/driver/index_content.h"
#include "scheduler/driver/kv_event_watch.h"
#include "scheduler/driver/operation_positions.h"
#include "scheduler/driver/page_ownership.h"
#include "scheduler/driver/plan_invariants.h"
#include "scheduler/driver/progress_watch.h"
#include "scheduler/driver/run_record.h"
#include "scheduler/driver/scheduler_driver_support.h"

namespace vantrel::testing {

// A request that holds pages and produces no token for this many steps while nothing is in
// flight is stalled: nothing the caller could still report would move it.
constexpr int kStallSteps = 200;
// New requests wait while one submitted this many steps ago is still running, as a server holds
// back new work when its queue stops draining: a request that needs the whole device tier is
// overtaken by smaller ones for as long as they keep coming.
constexpr int kHoldBackSteps = 80;
// Every request finishes within this many steps of its submission.
constexpr int kFinishSteps = 300;

class SchedulerDriver {
 public:
  SchedulerDriver(const DriverCase& c, uint32_t seed, bool content = false,
                  RunRecord* record = nullptr)
      : case_(c),
        record_(record),
        content_(content),
        config_(SizedConfig(c, seed)),
        scheduler_(config_),
        content_model_(GroupSpecs(scheduler_), kDriverGranularity),
        progress_(kStallSteps, kFinishSteps),
        rng_(seed),
        late_rng_(seed ^ 0x5bd1e995u) {
    const int32_t g = kDriverGranularity;
    for (const int32_t pages : {2, 3, 5}) {
      std::vector<int32_t> prefix(static_cast<std::size_t>(pages * g));
      for (int32_t& token : prefix) {
        token = Uniform(1, 30000);
      }
      prefixes_.push_back(std::move(prefix));
    }
  }

  // Seeds differ in how tight the device tier is.
  static SchedulerConfig SizedConfig(const DriverCase& c, uint32_t seed) {
    SchedulerConfig config = DriverConfig(c);
    config.num_device_pages -= static_cast<int32_t>(seed % 3) * c.page_spread;
    return config;
  }

  void Run(int steps) {
    for (step_ = 0; step_ < steps; ++step_) {
      SCOPED_TRACE("step " + std::to_string(step_));
      if (!HoldingBack() && Chance(2) && LiveRequests() < std::min(20, 3 * case_.max_batch_size)) {
        Submit(Uniform(1, 2));
      }
      Step(false);
      if (::testing::Test::HasFailure()) {
        return;
      }
      const int injections = Uniform(0, 2);
      for (int i = 0; i < injections && !::testing::Test::HasFailure(); ++i) {
        Inject();
      }
      CheckIndexedContent();
      if (::testing::Test::HasFailure()) {
        return;
      }
      EndRecordedStep(false);
    }
    SCOPED_TRACE("drain after step " + std::to_string(step_));
    Drain();
    std::fprintf(stderr,
                 "[driver] %s%s: submitted %d plans %d prefills %d decodes %d remote %d "
                 "retractions %d loads %d failed loads %d write-backs %d refused %d clears %d "
                 "long results %d empty results %d late results %d outgrowing %d outgrown %d "
                 "ahead %d stored %lld removed %lld; size limit %d, longest life %d steps\n",
                 case_.name, content_ ? " (content)" : "", submitted_, step_, prefills_, decodes_,
                 remote_, retractions_, loads_, failed_loads_, write_backs_, refused_, clears_,
                 long_results_, empty_results_, late_results_, outgrowing_, outgrown_, ahead_steps_,
                 static_cast<long long>(kv_events_.stored()),
                 static_cast<long long>(kv_events_.removed()), scheduler_.MaxSingleRequestTokens(),
                 progress_.longest());
  }

 private:
  int32_t Uniform(int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng_);
  }
  bool Chance(int n) { return Uniform(0, n - 1) == 0; }
  // Draws for the situations that callers of a later kind bring (results of retracted forwards,
  // requests that outgrow the tier, empty final results on a prefill worker) come from a stream
  // of their own, so that runs without them draw what they drew before.
  int32_t LateUniform(int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(late_rng_);
  }
  bool LateChance(int n) { return LateUniform(0, n - 1) == 0; }

  void EndRecordedStep(bool draining) {
    if (record_ != nullptr) {
      record_->EndStep(scheduler_, draining);
    }
  }
  void RecordException(std::string_view what) {
    if (record_ != nullptr) {
      record_->Exception(what);
    }
  }
  // Runs `call`, recording the text of what it throws before passing it on.
  template <typename Call>
  void Recorded(Call call) {
    try {
      call();
    } catch (const std::exception& error) {
      RecordException(error.what());
      throw;
    }
  }

  bool HoldingBack() const {
    return std::any_of(models_.begin(), models_.end(), [&](const auto& entry) {
      return !entry.second.done && step_ - entry.second.submitted_at > kHoldBackSteps;
    });
  }

  int LiveRequests() const {
    return static_cast<int>(std::count_if(models_.begin(), models_.end(),
                                          [](const auto& m) { return !m.second.done; }));
  }

  RequestSpec MakeSpec() {
    RequestSpec spec;
    spec.request_id = "r" + std::to_string(next_id_++);
    spec.tokens = prefixes_[static_cast<std::size_t>(Uniform(0, 2))];
    // 0 means no limit of its own: such requests may be retracted for capacity.
    spec.max_new_tokens = !case_.bounded_output && Chance(2) ? 0 : Uniform(1, 16);
    // A small device tier holds no more than it holds.
    const int32_t limit = scheduler_.MaxSingleRequestTokens();
    spec.max_new_tokens = std::min(spec.max_new_tokens, limit - 1 - case_.decode_input_tokens);
    const int32_t output =
        case_.role == Role::P ? 0 : std::max(case_.decode_input_tokens, spec.max_new_tokens);
    if (Chance(case_.near_limit_share)) {
      // As long as the request size limit allows.
      spec.tokens.resize(static_cast<std::size_t>(limit - output), 9);
    } else if (Chance(6)) {
      spec.tokens.resize(
          static_cast<std::size_t>(Uniform(1, static_cast<int32_t>(spec.tokens.size()))));
    } else {
      const int32_t extra = Uniform(1, 20);
      for (int32_t i = 0; i < extra; ++i) {
        spec.tokens.push_back(Uniform(1, 30000));
      }
    }
    if (static_cast<int32_t>(spec.tokens.size()) + output > limit) {
      spec.tokens.resize(static_cast<std::size_t>(limit - output));
    }
    return spec;
  }

  void Submit(int count) {
    std::vector<RequestSpec> specs;
    for (int i = 0; i < count; ++i) {
      specs.push_back(MakeSpec());
    }
    ASSERT_NO_THROW(scheduler_.SubmitRequests(specs));
    for (const RequestSpec& spec : specs) {
      Model model;
      model.prompt = static_cast<int32_t>(spec.tokens.size());
      for (const int32_t token : spec.tokens) {
        model.sequence.Append(token);
      }
      content_model_.Learn(model.sequence);
      progress_.Submitted(spec.request_id, step_);
      model.submitted_at = step_;
      // Without a limit of its own a request still stays within what the device tier holds.
      const int32_t room = scheduler_.MaxSingleRequestTokens() - model.prompt -
                           std::max(case_.decode_input_tokens, 1) * 2;
      model.limited = spec.max_new_tokens > 0;
      model.target = spec.max_new_tokens > 0 ? spec.max_new_tokens
                                             : std::max(1, std::min(Uniform(1, 40), room));
      // Some requests without a limit decode past what the device tier holds: retracted then,
      // they wait for the caller to end them.
      if (!model.limited && case_.role != Role::P && LateChance(5)) {
        model.target = std::max(model.target, room) + LateUniform(8, 40);
        ++outgrowing_;
      }
      if (case_.role != Role::Fused) {
        model.bootstrap_at = step_ + Uniform(0, 2);
      }
      models_.emplace(spec.request_id, std::move(model));
      ++submitted_;
    }
  }

  // A batch with one bad spec after a good one adds nothing.
  void SubmitBadBatch() {
    std::vector<RequestSpec> specs{MakeSpec(), MakeSpec()};
    switch (Uniform(0, 3)) {
      case 0:
        specs[1].tokens.clear();
        break;
      case 1:
        specs[1].request_id = specs[0].request_id;
        break;
      case 2:
        specs[1].max_new_tokens = -1;
        break;
      default:
        specs[1].tokens.assign(static_cast<std::size_t>(scheduler_.MaxSingleRequestTokens()) + 1,
                               3);
        break;
    }
    const std::string before = Snapshot(scheduler_);
    EXPECT_THROW(Recorded([&] { scheduler_.SubmitRequests(specs); }), std::invalid_argument);
    EXPECT_EQ(Snapshot(scheduler_), before) << "a refused submission changed the scheduler";
    EXPECT_EQ(scheduler_.FindRequest(specs[0].request_id), nullptr);
  }

  // ---- one step ----

  void Step(bool finishing) {
    pre_state_.clear();
    for (const auto& request : scheduler_.Requests()) {
      pre_state_[request->request_id] = std::string(request->StateName());
    }
    const int retractions_before = retractions_;
    ExecutionPlan plan;
    try {
      plan = scheduler_.NextExecutionPlan();
    } catch (const std::exception& error) {
      FAIL() << "NextExecutionPlan threw: " << error.what();
    }
    if (record_ != nullptr) {
      DigestPlan(record_->digest(), plan);
    }
    CountRetractions();
    CheckPlan(
        PlanContext{scheduler_, case_, pre_state_, models_, retractions_ > retractions_before},
        plan);
    if (plan.remote_decode) {
      // The hand-over took the candidates along.
      for (const std::string& id : plan.remote_decode->request_ids) {
        models_.at(id).candidates.clear();
      }
    }
    pages_.Check(scheduler_, plan);
    if (!finishing) {
      CheckProgress(plan);
    }
    if (::testing::Test::HasFailure()) {
      return;
    }
    Execute(plan, TakePlan(plan), finishing);
    if (::testing::Test::HasFailure() || finishing) {
      return;
    }
    WatchProgress();
    if (::testing::Test::HasFailure()) {
      return;
    }
    ExecutionEvent event = Reports();
    if (!event.events.empty() && Chance(8)) {
      AdvanceInterrupted(std::move(event));
    } else {
      try {
        scheduler_.Advance(event);
      } catch (const std::exception& error) {
        FAIL() << "Advance of the model's reports threw: " << error.what();
      }
    }
    ExpectRecordsMatchModels(scheduler_, models_);
    TakeKvEvents();
  }

  // A refused event in the middle of the reports: the events before it are applied, the rest
  // are not, so sending the rest again must land each of them once.
  void AdvanceInterrupted(ExecutionEvent event) {
    const auto at = static_cast<std::size_t>(Uniform(0, static_cast<int32_t>(event.events.size())));
    std::string id;
    for (const auto& request : scheduler_.Requests()) {
      id = request->request_id;
    }
    if (id.empty()) {
      ASSERT_NO_THROW(scheduler_.Advance(event));
      return;
    }
    ExecutionEvent first;
    first.events.assign(event.events.begin(),
                        event.events.begin() + static_cast<std::ptrdiff_t>(at));
    first.events.emplace_back(forward::UpdateReserveNumTokens{id, -1});
    first.events.insert(first.events.end(), event.events.begin() + static_cast<std::ptrdiff_t>(at),
                        event.events.end());
    EXPECT_THROW(Recorded([&] { scheduler_.Advance(first); }), std::invalid_argument);
    ExecutionEvent rest;
    rest.events.assign(event.events.begin() + static_cast<std::ptrdiff_t>(at), event.events.end());
    try {
      scheduler_.Advance(rest);
    } catch (const std::exception& error) {
      FAIL() << "the reports after a refused event threw when sent again: " << error.what();
    }
  }

  // Requests retracted during planning, for capacity or as a last resort; a request that starts
  // over is retracted and admitted again within the same plan.
  void CountRetractions() {
    for (const auto& [id, model] : models_) {
      const Request* request = scheduler_.FindRequest(id);
      int32_t& seen = seen_retractions_[id];
      if (request != nullptr && request->num_retractions > seen) {
        retractions_ += request->num_retractions - seen;
        seen = request->num_retractions;
        pages_.Retire(id);
        content_tainted_.erase(id);
      }
    }
  }

  // Records what the plan's operations owe: the length of every forward result is decided
  // here, its tokens when the forward runs.
  std::vector<uint64_t> TakePlan(const ExecutionPlan& plan) {
    pages_.TakePlan(scheduler_, plan);
    const ForwardBatch& batch = ForwardOf(plan);
    const std::size_t prefills = batch.extend_prefix_lens.size();
    std::vector<uint64_t> serials;
    for (std::size_t i = 0; i < batch.request_ids.size(); ++i) {
      Model& model = models_.at(batch.request_ids[i]);
      Owed owed;
      owed.serial = ++serials_;
      serials.push_back(owed.serial);
      owed.step = step_;
      if (i < prefills) {
        ++prefills_;
        model.reserve = 0;
        // The chunk that completes the prompt brings the first token, or now and then none.
        const bool final = CompletesPrefill(batch, i);
        owed.reserve = final ? 1 : 0;
        owed.tokens = final && !(EmptyFinalResults() && Chance(8)) ? 1 : 0;
        owed.empty_first = final && case_.role == Role::P && LateChance(6);
        empty_results_ += final && (owed.tokens == 0 || owed.empty_first) ? 1 : 0;
      } else {
        ++decodes_;
        owed.position = PlannedPosition(scheduler_, batch.request_ids[i], model);
        // A raised reserve lets the step bring that many tokens.
        const int32_t room = model.reserve > 0 ? model.reserve : case_.decode_input_tokens;
        owed.reserve = std::max(room, 1);
        owed.tokens = Uniform(1, owed.reserve);
        model.reserve = 0;
      }
      // Never past the request's target (but one, for a request without a limit of its own):
      // a decode planned before the caller could finish the request brings nothing more.
      if (owed.tokens > 0) {
        owed.tokens = std::min(owed.tokens, std::max(model.target - model.decided,
                                                     model.limited && i >= prefills ? 0 : 1));
      }
      model.decided += owed.tokens;
      if ((case_.overlap > 0 || content_) && Chance(3)) {
        owed.step = step_ + 1;
      }
      if (!model.owed.empty()) {
        owed.step = std::max(owed.step, model.owed.back().step);
      }
      model.owed.push_back(owed);
    }
    for (const std::optional<ForwardBatch>* remote : {&plan.remote_prefill, &plan.remote_decode}) {
      if (!remote->has_value()) {
        continue;
      }
      for (std::size_t i = 0; i < (*remote)->request_ids.size(); ++i) {
        Model& model = models_.at((*remote)->request_ids[i]);
        ++remote_;
        model.peer_at = step_ + Uniform(0, 3);
        model.peer_fails = Chance(12);
        if (remote == &plan.remote_prefill) {
          const ForwardBatch& prefill = **remote;
          model.remote = RemoteWrite{RowsOf(scheduler_, prefill, i), prefill.extend_prefix_lens[i],
                                     prefill.extend_prefix_lens[i] + prefill.input_lengths[i]};
        }
      }
    }
    if (const auto* write_backs = CacheBatchOf<WriteBackBatch>(plan)) {
      for (std::size_t op = 0; op < write_backs->op_ids.size(); ++op) {
        ++write_backs_;
        InFlight flight{write_backs->op_ids[op], step_ + Uniform(0, 2), true,
                        TransfersOf(*write_backs, op)};
        write_backs_in_flight_.push_back(std::move(flight));
      }
    }
    if (const auto* load_backs = CacheBatchOf<LoadBackBatch>(plan)) {
      for (std::size_t op = 0; op < load_backs->op_ids.size(); ++op) {
        ++loads_;
        const bool success = !Chance(6);
        failed_loads_ += success ? 0 : 1;
        InFlight flight{load_backs->op_ids[op], Chance(4) ? step_ + Uniform(1, 2) : step_, success,
                        TransfersOf(*load_backs, op)};
        load_backs_in_flight_.push_back(std::move(flight));
      }
    }
    return serials;
  }

  template <typename Batch>
  static std::vector<CacheTransfer> TransfersOf(const Batch& batch, std::size_t op) {
    std::vector<CacheTransfer> transfers;
    for (std::size_t t = 0; t < batch.src_pages[op].size(); ++t) {
      CacheTransfer transfer;
      transfer.group_id = batch.group_ids[op][t];
      transfer.src_page = batch.src_pages[op][t];
      transfer.dst_page = batch.dst_pages[op][t];
      transfer.content_hash = batch.content_hashes[op][t];
      transfer.page_offset = batch.page_offsets[op][t];
      if constexpr (requires { batch.prefetch_from_storage; }) {
        transfer.prefetch_from_storage = batch.prefetch_from_storage[op][t] != 0;
      }
      transfers.push_back(std::move(transfer));
    }
    return transfers;
  }

  // A prefill worker keeps a request whose last chunk brought nothing waiting for a token that
  // no forward owes; a recurrent state cannot feed the last prompt token again.
  bool EmptyFinalResults() const { return case_.role != Role::P && !(content_ && case_.state); }

  bool AnyOwed() const {
    return std::any_of(models_.begin(), models_.end(),
                       [](const auto& entry) { return !entry.second.owed.empty(); });
  }

  // ---- the caller's execution of a plan ----

  // The README's order: pinned write-backs at any time before they are reported (some at
  // once, before an earlier plan's forward has run), then the earlier plan's forward if it
  // was left to run now, the unpinned write-backs, the load-backs, the zeroing, and this
  // plan's forward, now or when the next plan has been taken.
  void Execute(const ExecutionPlan& plan, std::vector<uint64_t> serials, bool finishing) {
    PendingForward forward{ForwardOf(plan), plan.remote_decode, std::move(serials)};
    if (plan.remote_decode) {
      for (const std::string& id : plan.remote_decode->request_ids) {
        forward.handed_over.push_back(models_.at(id).forgotten);
      }
    }
    if (!content_) {
      RunForward(forward, nullptr, !finishing);
      return;
    }
    std::vector<uint32_t> fresh_write_backs;
    if (const auto* write_backs = CacheBatchOf<WriteBackBatch>(plan)) {
      fresh_write_backs = write_backs->op_ids;
    }
    const auto fresh = [&](const InFlight& op) {
      return std::find(fresh_write_backs.begin(), fresh_write_backs.end(), op.op_id) !=
             fresh_write_backs.end();
    };
    for (InFlight& op : write_backs_in_flight_) {
      if (fresh(op) && PinnedWriteBack(plan, op.op_id) && Chance(2)) {
        CopyWriteBack(op);
      }
    }
    if (ahead_) {
      const PendingForward earlier = std::move(*ahead_);
      ahead_.reset();
      RunForward(earlier, &plan, !finishing);
      if (::testing::Test::HasFailure()) {
        return;
      }
    }
    for (InFlight& op : write_backs_in_flight_) {
      if (fresh(op) && !PinnedWriteBack(plan, op.op_id)) {
        CopyWriteBack(op);
      }
    }
    if (const auto* load_backs = CacheBatchOf<LoadBackBatch>(plan)) {
      for (const InFlight& op : load_backs_in_flight_) {
        if (std::find(load_backs->op_ids.begin(), load_backs->op_ids.end(), op.op_id) !=
            load_backs->op_ids.end()) {
          CopyLoadBack(op);
        }
      }
    }
    for (const auto& [group_id, pages] : plan.pages_to_zero) {
      const std::size_t group = GroupOf(scheduler_, group_id);
      for (const int32_t page : pages) {
        content_model_.Fill(content_model_.device(), group, page, kZero);
      }
    }
    if (finishing || Chance(2)) {
      RunForward(forward, nullptr, !finishing);
    } else {
      ahead_ = std::move(forward);
      ++ahead_steps_;
    }
  }

  static bool PinnedWriteBack(const ExecutionPlan& plan, uint32_t op_id) {
    const auto* write_backs = CacheBatchOf<WriteBackBatch>(plan);
    for (std::size_t op = 0; write_backs != nullptr && op < write_backs->op_ids.size(); ++op) {
      if (write_backs->op_ids[op] == op_id) {
        return write_backs->source_pinned[op];
      }
    }
    return false;
  }

  void CopyWriteBack(InFlight& op) {
    if (op.copied) {
      return;
    }
    op.copied = true;
    for (const CacheTransfer& transfer : op.transfers) {
      content_model_.Copy(content_model_.device(), transfer.src_page, content_model_.host(),
                          transfer.dst_page, transfer.group_id);
    }
  }

  // A failed copy leaves garbage, and the request that planned over it reads it.
  void CopyLoadBack(const InFlight& op) {
    for (const CacheTransfer& transfer : op.transfers) {
      if (transfer.prefetch_from_storage) {
        const CacheKey key{0, transfer.group_id, transfer.content_hash, transfer.page_offset};
        content_model_.host().Page(content_model_.groups()[transfer.group_id], transfer.group_id,
                                   transfer.src_page) = content_model_.Stored(key);
      }
      if (op.success) {
        content_model_.Copy(content_model_.host(), transfer.src_page, content_model_.device(),
                            transfer.dst_page, transfer.group_id);
      } else {
        content_model_.Fill(content_model_.device(), transfer.group_id, transfer.dst_page,
                            kGarbage);
      }
    }
    if (const std::string* owner = pages_.LoadOwner(op.op_id); !op.success && owner != nullptr) {
      content_tainted_.insert(*owner);
    }
  }

  // Runs a plan's forward batch: every operation reads what it attends to, then they all
  // write. The result of each is decided here; one longer than the operation's reserve only
  // while no later operation of its request is planned and it is reported before the next
  // plan is taken. `later` is the plan taken since, if any.
  void RunForward(const PendingForward& pending, const ExecutionPlan* later, bool reporting) {
    struct Running {
      std::string id;
      Owed* owed = nullptr;
      std::size_t op = 0;
      OperationShape shape;
      std::vector<std::vector<int32_t>> rows;
      bool garbage = false;
    };
    std::vector<Running> runs;
    const ForwardBatch& batch = pending.batch;
    for (std::size_t i = 0; i < batch.request_ids.size(); ++i) {
      Model& model = models_.at(batch.request_ids[i]);
      const auto owed = std::find_if(model.owed.begin(), model.owed.end(),
                                     [&](const Owed& o) { return o.serial == pending.serials[i]; });
      if (owed == model.owed.end() || owed->stale) {
        // The caller ended or retracted the request before this forward ran, so it does not
        // run.
        continue;
      }
      Running run{
          batch.request_ids[i], &*owed, i,
          ShapeAt(case_, batch, i, static_cast<int32_t>(model.sequence.tokens.size()) - 1, model),
          RowsOf(scheduler_, batch, i)};
      if (!run.shape.prefill && run.shape.position != owed->position) {
        FAIL() << "driver: the decode of " << run.id << " runs at position " << run.shape.position
               << ", planned at " << owed->position << "; "
               << DescribeRequest(scheduler_, *scheduler_.FindRequest(run.id));
      }
      if (content_) {
        run.garbage = CheckReads(run.id, model, run.rows, run.shape, "forward");
      }
      runs.push_back(std::move(run));
    }
    if (content_ && pending.remote_decode) {
      // The peer reads the handed-over pages as the request's next decode would.
      const ForwardBatch& handed = *pending.remote_decode;
      for (std::size_t i = 0; i < handed.request_ids.size(); ++i) {
        const Model& model = models_.at(handed.request_ids[i]);
        if (model.forgotten != pending.handed_over[i]) {
          // The caller ended or retracted the request before the peer took its pages.
          continue;
        }
        CheckReads(handed.request_ids[i], model, RowsOf(scheduler_, handed, i),
                   ShapeAt(case_, handed, i, static_cast<int32_t>(model.sequence.tokens.size()) - 1,
                           model),
                   "hand-over");
      }
    }
    if (::testing::Test::HasFailure()) {
      return;
    }
    for (Running& run : runs) {
      Model& model = models_.at(run.id);
      const auto before = static_cast<int32_t>(model.sequence.tokens.size());
      const int32_t count =
          ResultLength(run.id, model, *run.owed, run.rows, run.shape, later, reporting);
      for (int32_t t = 0; t < count; ++t) {
        run.owed->result.push_back(Uniform(1, 30000));
        model.sequence.Append(run.owed->result.back());
      }
      run.owed->ran = true;
      if (content_) {
        content_model_.Learn(model.sequence);
        const int32_t extension_end = count > 0 ? before + count - 1 : 0;
        WriteOperation(model, run.rows, run.shape, extension_end,
                       run.garbage || content_tainted_.contains(run.id));
      }
    }
  }

  // The decided length, or now and then a longer one that the request's pages still hold:
  // every position up to the new last token but one has a page in the operation's row.
  int32_t ResultLength(const std::string& id, Model& model, Owed& owed,
                       const std::vector<std::vector<int32_t>>& rows, const OperationShape& shape,
                       const ExecutionPlan* later, bool reporting) {
    if (owed.tokens == 0 || !reporting || model.done || &owed != &model.owed.back() || !Chance(6)) {
      return owed.tokens;
    }
    for (const Owed& earlier : model.owed) {
      if (&earlier != &owed && (!earlier.ran || earlier.step > step_)) {
        return owed.tokens;
      }
    }
    if (later != nullptr) {
      for (const ForwardBatch* batch :
           {&ForwardOf(*later), later->remote_decode ? &*later->remote_decode : nullptr}) {
        if (batch != nullptr && std::find(batch->request_ids.begin(), batch->request_ids.end(),
                                          id) != batch->request_ids.end()) {
          return owed.tokens;
        }
      }
    }
    const auto before = static_cast<int32_t>(model.sequence.tokens.size());
    int32_t limit = std::numeric_limits<int32_t>::max();
    const std::vector<CacheGroupSpec>& groups = content_model_.groups();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      int32_t covered = WrittenPositions(groups[g], shape).end;
      while (PageAt(groups[g], rows[g], covered) > 0) {
        ++covered;
      }
      limit = std::min(limit, covered);
    }
    // Tokens up to position `limit` but the last one, and never past the request's target.
    const int32_t allowed = model.target - (model.decided - owed.tokens);
    const int32_t room = std::min({limit - before + 1, owed.reserve + 8, allowed});
    if (room <= owed.reserve) {
      return owed.tokens;
    }
    const int32_t count = Uniform(owed.reserve + 1, room);
    model.decided += count - owed.tokens;
    owed.tokens = count;
    owed.step = step_;
    ++long_results_;
    return count;
  }

  void WriteOperation(const Model& model, const std::vector<std::vector<int32_t>>& rows,
                      const OperationShape& shape, int32_t extension_end, bool garbage) {
    const std::vector<CacheGroupSpec>& groups = content_model_.groups();
    const auto known = static_cast<int32_t>(model.sequence.labels.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const PositionRange range = WrittenPositions(groups[g], shape);
      const int32_t end = std::max(range.end, extension_end);
      for (int32_t position = range.begin; position < end; ++position) {
        const Label label = garbage || position >= known
                                ? kGarbage
                                : model.sequence.labels[static_cast<std::size_t>(position)];
        content_model_.Write(g, rows[g], position, label);
      }
    }
  }

  // The peer of a decode worker wrote the prompt into the pages of the remote prefill, then
  // sent its first token.
  void DeliverBootstrap(Model& model, int32_t token) {
    if (content_ && model.remote) {
      const std::vector<CacheGroupSpec>& groups = content_model_.groups();
      for (std::size_t g = 0; g < groups.size(); ++g) {
        for (int32_t position = model.remote->begin; position < model.remote->end; ++position) {
          content_model_.Write(g, model.remote->rows[g], position,
                               model.sequence.labels[static_cast<std::size_t>(position)]);
        }
      }
    }
    model.remote.reset();
    model.sequence.Append(token);
    content_model_.Learn(model.sequence);
    ++model.generated;
    ++model.decided;
  }

  static void TakeDue(std::vector<InFlight>& ops, int step, std::vector<InFlight>& due) {
    const auto split = std::stable_partition(ops.begin(), ops.end(),
                                             [&](const InFlight& op) { return op.step > step; });
    due.assign(split, ops.end());
    ops.erase(split, ops.end());
  }

  // What the caller reports after running the plan: copies, forward results, the peer's
  // answers, bootstraps, and the end of requests that produced all they were to produce.
  ExecutionEvent Reports() {
    ExecutionEvent event;
    std::vector<InFlight> loads;
    std::vector<InFlight> stores;
    TakeDue(load_backs_in_flight_, step_, loads);
    TakeDue(write_backs_in_flight_, step_, stores);
    const bool copies_last = Chance(4);
    const auto copies = [&] {
      for (const InFlight& op : loads) {
        event.events.emplace_back(cache::LoadBackDone{op.op_id, op.success});
        pages_.Landed(op.op_id, op.success);
      }
      for (InFlight& op : stores) {
        WriteBackLanded(op);
        event.events.emplace_back(cache::WriteBackDone{op.op_id});
      }
    };
    if (!copies_last) {
      copies();
    }
    for (auto& [id, model] : models_) {
      while (!model.owed.empty() && model.owed.front().ran && model.owed.front().step <= step_) {
        if (std::exchange(model.owed.front().empty_first, false)) {
          event.events.emplace_back(forward::ExtendResult{id, {}, {}});
          break;
        }
        const bool stale = model.owed.front().stale;
        late_results_ += stale ? 1 : 0;
        forward::ExtendResult result = OwedResult(id, model);
        if (!result.tokens.empty() && Chance(5)) {
          result.spec_candidate_ids = {Uniform(1, 30000), Uniform(1, 30000)};
          if (!model.done && !stale) {
            model.candidates = result.spec_candidate_ids;
          }
        }
        event.events.emplace_back(std::move(result));
      }
    }
    if (copies_last) {
      copies();
    }
    for (auto& [id, model] : models_) {
      if (model.done) {
        continue;
      }
      if (model.bootstrap_at && *model.bootstrap_at <= step_) {
        model.bootstrap_at.reset();
        if (Chance(20)) {
          event.events.emplace_back(pd::FailedEvent{id});
          Forget(id, model, true);
          continue;
        }
        event.events.emplace_back(pd::BootstrappedEvent{id});
      }
      if (model.peer_at && *model.peer_at <= step_) {
        model.peer_at.reset();
        if (model.peer_fails) {
          event.events.emplace_back(pd::FailedEvent{id});
          Forget(id, model, true);
        } else if (case_.role == Role::D) {
          const int32_t token = Uniform(1, 30000);
          event.events.emplace_back(pd::RemotePrefillDoneEvent{id, token});
          DeliverBootstrap(model, token);
        } else {
          event.events.emplace_back(pd::SucceededEvent{id});
          Forget(id, model, true);
        }
      }
    }
    if (case_.role != Role::P) {
      for (auto& [id, model] : models_) {
        if (!model.done && model.generated >= model.target && !model.peer_at) {
          event.events.emplace_back(forward::Finish{id});
          Forget(id, model, true);
        }
      }
    }
    // A request retracted holding more than the device tier holds never runs again: the caller
    // ends it, at once or some steps later, while the others go on.
    for (auto& [id, model] : models_) {
      if (model.done || !OutgrownRequest(scheduler_, id)) {
        continue;
      }
      if (!model.end_outgrown_at) {
        model.end_outgrown_at = step_ + (LateChance(2) ? 0 : LateUniform(1, 60));
      }
      if (*model.end_outgrown_at <= step_) {
        event.events.emplace_back(forward::Finish{id});
        Forget(id, model, true);
        ++outgrown_;
      }
    }
    return event;
  }

  // A pinned write-back not copied yet is copied now, before it is reported; outside storage
  // then holds what the host page holds.
  void WriteBackLanded(InFlight& op) {
    if (!content_) {
      return;
    }
    CopyWriteBack(op);
    for (const CacheTransfer& transfer : op.transfers) {
      content_model_.Store(
          CacheKey{0, transfer.group_id, transfer.content_hash, transfer.page_offset},
          content_model_.host().Page(content_model_.groups()[transfer.group_id], transfer.group_id,
                                     transfer.dst_page));
    }
  }

  // The result of the oldest operation the model owes, as its forward produced it.
  forward::ExtendResult OwedResult(const std::string& id, Model& model) {
    forward::ExtendResult result{id, model.owed.front().result, {}};
    if (!model.done && !model.owed.front().stale) {
      model.generated += static_cast<int32_t>(result.tokens.size());
    }
    model.owed.pop_front();
    return result;
  }

  // The request no longer runs what the model owed it: forwards not run yet never run, and a
  // retracted request starts again from the tokens the scheduler holds.
  void Forget(const std::string& id, Model& model, bool done) {
    pages_.Retire(id);
    model.peer_at.reset();
    model.bootstrap_at.reset();
    model.remote.reset();
    model.reserve = 0;
    content_tainted_.erase(id);
    ++model.forgotten;
    if (done) {
      std::erase_if(model.owed, [](const Owed& owed) { return !owed.ran; });
    } else {
      // The server still reports what it launched; a forward that had not run reports as if it
      // had, with whatever it would have brought.
      for (Owed& owed : model.owed) {
        if (!owed.ran) {
          // A prefill worker's final chunk reports its token, after an empty result or not.
          const bool final = case_.role == Role::P && owed.position < 0 && owed.reserve > 0;
          owed.ran = true;
          owed.result.assign(static_cast<std::size_t>(LateUniform(final ? 1 : 0, 2)), 5);
        }
        owed.stale = true;
        owed.tokens = 0;
      }
      model.sequence.Truncate(static_cast<std::size_t>(model.prompt + model.generated),
                              kDriverGranularity);
      model.decided = model.generated;
    }
    if (done && !draining_) {
      progress_.Ended(id, step_);
    }
    model.done = model.done || done;
  }

  // ---- checks, through the invariants beside the driver ----

  // Without a sliding window or outside storage every page reaches the device index through a
  // registered publication, so a fully resident page has been announced.
  void TakeKvEvents() {
    kv_events_.Take(scheduler_, record_ != nullptr ? &record_->digest() : nullptr,
                    !case_.sliding && !case_.storage);
  }

  // A run of plans that give no request anything, while nothing is in flight and a plan could,
  // is a stall.
  void CheckProgress(const ExecutionPlan& plan) {
    const bool work =
        !ForwardOf(plan).request_ids.empty() || plan.remote_prefill || plan.remote_decode;
    const bool in_flight =
        !load_backs_in_flight_.empty() || !write_backs_in_flight_.empty() || AnyOwed();
    idle_steps_ = work || in_flight || !IdlePlanStalls(scheduler_) ? 0 : idle_steps_ + 1;
    if (idle_steps_ > 12) {
      FAIL() << "no request ran for " << idle_steps_ << " steps:\n"
             << DescribeRetractionRisk(scheduler_) << Snapshot(scheduler_);
    }
  }

  // Whether the operation read garbage, which taints all it writes.
  bool CheckReads(const std::string& id, const Model& model,
                  const std::vector<std::vector<int32_t>>& rows, const OperationShape& shape,
                  const char* kind) {
    return ExpectReadsOfOwnContent(scheduler_, content_model_, models_, content_tainted_, id, model,
                                   rows, shape, kind);
  }

  // Pages whose content a forward that has not run, or a peer that has not answered, still
  // brings: their index entries are checked once it has.
  std::set<std::pair<std::size_t, int32_t>> PendingPages() const {
    std::set<std::pair<std::size_t, int32_t>> pending;
    const auto add = [&](const std::vector<std::vector<int32_t>>& rows) {
      for (std::size_t g = 0; g < rows.size(); ++g) {
        for (const int32_t page : rows[g]) {
          if (page > 0) {
            pending.emplace(g, page);
          }
        }
      }
    };
    if (ahead_) {
      for (std::size_t i = 0; i < ahead_->batch.request_ids.size(); ++i) {
        add(RowsOf(scheduler_, ahead_->batch, i));
      }
    }
    for (const auto& [id, model] : models_) {
      if (model.remote) {
        add(model.remote->rows);
      }
    }
    return pending;
  }

  void CheckIndexedContent() {
    if (!content_ || ::testing::Test::HasFailure()) {
      return;
    }
    if (const std::optional<std::string> wrong =
            MisplacedContent(scheduler_, content_model_, PendingPages())) {
      FAIL() << *wrong << "\n" << Snapshot(scheduler_);
    }
  }

  // No request holding pages may sit without producing tokens while nothing is in flight, and
  // every request must finish in bounded time.
  void WatchProgress() {
    bool idle = load_backs_in_flight_.empty() && write_backs_in_flight_.empty() && !AnyOwed();
    for (const auto& [id, model] : models_) {
      idle = idle && (model.done || (!model.peer_at && !model.bootstrap_at));
    }
    if (const std::optional<std::string> stuck = progress_.Observe(scheduler_, step_, idle)) {
      FAIL() << *stuck << "\n" << Snapshot(scheduler_);
    }
  }

  // ---- injected events ----

  std::string SomeId() {
    if (models_.empty() || Chance(12)) {
      return Chance(2) ? "nobody" : "r" + std::to_string(next_id_ + 5);
    }
    auto it = models_.begin();
    std::advance(it, Uniform(0, static_cast<int32_t>(models_.size()) - 1));
    return it->first;
  }

  // One random event of the caller's, valid or not, judged against the request's state.
  void Inject() {
    const int kind = Uniform(0, 19);
    if (kind == 0) {
      SubmitBadBatch();
      return;
    }
    if (kind == 1) {
      Clear();
      return;
    }
    if (kind == 2 && case_.storage) {
      // The caller declares pages that outside storage holds.
      const auto& prefix = prefixes_[static_cast<std::size_t>(Uniform(0, 2))];
      const std::vector<std::string> hashes = scheduler_.PrefixHashesForTokens(prefix);
      const std::vector<CacheKey> keys = scheduler_.Coordinator().ExpandPrefixKeys(hashes);
      if (record_ != nullptr) {
        record_->digest() << "storage keys" << hashes;
        for (const CacheKey& key : keys) {
          record_->digest() << key.group_id << key.content_hash << key.page_offset;
        }
      }
      // What outside storage holds under a key it declares is that key's content.
      LabelledTokens sequence;
      for (const int32_t token : prefix) {
        sequence.Append(token);
      }
      content_model_.Learn(sequence);
      for (const CacheKey& key : keys) {
        content_model_.Store(key, content_model_.KeyContent(key).value());
      }
      scheduler_.Coordinator().RegisterStorageKeys(keys);
      return;
    }
    const std::string id = SomeId();
    const std::string state = StateOf(scheduler_, id);
    ExecutionEvent::Event event;
    switch (kind % 10) {
      case 0:
        event = forward::Finish{id};
        break;
      case 1:
        event = forward::Abort{id};
        break;
      case 2:
        // A prefill worker's size limit counts the prompt alone: a request at the limit that
        // the caller retracts after its first token no longer fits, and waits for the caller
        // to end it.
        event = forward::Retract{id};
        break;
      case 3:
        event = forward::UpdateReserveNumTokens{id, Chance(3) ? -Uniform(1, 3) : Uniform(1, 4)};
        break;
      case 4:
        event = pd::BootstrappedEvent{id};
        break;
      case 5:
        event = pd::FailedEvent{id};
        break;
      case 6:
        event = pd::SucceededEvent{id};
        break;
      case 7:
        event = pd::RemotePrefillDoneEvent{id, Chance(2) ? -1 : Uniform(1, 30000)};
        break;
      default: {
        // A result the model does not owe: unsolicited, far too long, or tokens for an
        // intermediate chunk.
        forward::ExtendResult result{id, {}, {}};
        const auto it = models_.find(id);
        const bool owed = it != models_.end() && !it->second.owed.empty();
        if (owed && (!it->second.owed.front().ran || it->second.owed.front().stale)) {
          // A result for a forward that has not run yet is no caller's; one sent while results
          // planned before a retraction are due would be taken for one of them.
          return;
        }
        if (!owed && Chance(2)) {
          // Unsolicited: no operation is in flight.
        } else if (owed && state == "Prefilling" && Chance(2)) {
          result.tokens = {5};
        } else {
          result.tokens.assign(1000, 5);
        }
        event = std::move(result);
        break;
      }
    }
    // The model's own events keep their order; a bootstrap or peer answer it still owes is
    // not sent twice.
    const auto it = models_.find(id);
    Model* model = it == models_.end() ? nullptr : &it->second;
    if (model != nullptr && std::holds_alternative<pd::RemotePrefillDoneEvent>(event) &&
        model->peer_at && std::get<pd::RemotePrefillDoneEvent>(event).bootstrap_token >= 0) {
      return;
    }
    const Outcome expected = ExpectedOutcome(scheduler_, event, state);
    Apply(event, expected, model);
  }

  void Apply(const ExecutionEvent::Event& event, Outcome expected, Model* model) {
    const std::string before = Snapshot(scheduler_);
    const int32_t in_flight_before = InFlightOf(event);
    Outcome outcome = Outcome::kApplied;
    std::string what;
    try {
      Advance(scheduler_, event);
    } catch (const std::invalid_argument& error) {
      outcome = Outcome::kInvalidArgument;
      what = error.what();
    } catch (const std::logic_error& error) {
      outcome = Outcome::kLogicError;
      what = error.what();
    } catch (const std::runtime_error& error) {
      outcome = Outcome::kRuntimeError;
      what = error.what();
    } catch (const std::exception& error) {
      outcome = Outcome::kOther;
      what = error.what();
    }
    const std::string after = Snapshot(scheduler_);
    const bool changed = after != before;
    const char* name = std::visit([](const auto& e) { return EventName(e); }, event);
    if (record_ != nullptr) {
      record_->digest() << "event" << name << OutcomeName(outcome) << what;
    }
    if (outcome == Outcome::kApplied && expected == Outcome::kIgnored) {
      ASSERT_FALSE(changed) << name << " should have been ignored but changed\n"
                            << before << "into\n"
                            << after;
    } else if (outcome != expected) {
      FAIL() << name << " for " << EventTarget(event) << ": expected " << OutcomeName(expected)
             << ", got " << OutcomeName(outcome) << " (" << what << ")";
    }
    if (outcome != Outcome::kApplied) {
      ++refused_;
      if (outcome == Outcome::kRuntimeError) {
        // A result with tokens for an intermediate chunk is counted before it is refused.
        ASSERT_EQ(InFlightOf(event), in_flight_before - 1);
        model->owed.pop_front();
      } else {
        ASSERT_EQ(after, before) << name << " was refused (" << what << ") but changed\n"
                                 << before << "into\n"
                                 << after;
      }
      TakeKvEvents();
      return;
    }
    if (expected == Outcome::kApplied && model != nullptr) {
      std::visit(
          [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, forward::Finish> || std::is_same_v<E, forward::Abort> ||
                          std::is_same_v<E, pd::FailedEvent> ||
                          std::is_same_v<E, pd::SucceededEvent>) {
              Forget(EventTarget(event), *model, true);
            } else if constexpr (std::is_same_v<E, forward::Retract>) {
              Forget(EventTarget(event), *model, false);
            } else if constexpr (std::is_same_v<E, forward::UpdateReserveNumTokens>) {
              model->reserve = e.reserve_num_tokens_in_next_schedule_event;
            } else if constexpr (std::is_same_v<E, pd::BootstrappedEvent>) {
              model->bootstrap_at.reset();
            } else if constexpr (std::is_same_v<E, pd::RemotePrefillDoneEvent>) {
              DeliverBootstrap(*model, e.bootstrap_token);
            }
          },
          event);
    }
    ExpectRecordsMatchModels(scheduler_, models_);
    TakeKvEvents();
  }

  int32_t InFlightOf(const ExecutionEvent::Event& event) const {
    const Request* request = scheduler_.FindRequest(EventTarget(event));
    if (request == nullptr || !InForwardState(*request)) {
      return -1;
    }
    return request->forwardResources("driver").forwards_in_flight;
  }

  // Clearing is all or nothing: refused, it changes nothing; granted, it withdraws every
  // announced page.
  void Clear() {
    const bool with_host = Chance(2);
    const std::string before = Snapshot(scheduler_);
    const bool clearable = scheduler_.CanClearCache();
    const bool cleared = with_host ? scheduler_.ClearCache() : scheduler_.ClearL1Cache();
    if (record_ != nullptr) {
      record_->digest() << "clear" << with_host << clearable << cleared;
    }
    if (with_host) {
      ASSERT_EQ(cleared, clearable) << "CanClearCache disagrees with ClearCache";
    } else if (clearable) {
      ASSERT_TRUE(cleared) << "the whole cache was clearable but its device tier was not";
    }
    TakeKvEvents();
    if (!cleared) {
      ASSERT_EQ(Snapshot(scheduler_), before) << "a refused clear changed the scheduler";
      return;
    }
    ++clears_;
    ASSERT_EQ(kv_events_.Announced(), 0) << "a device clear left pages announced";
  }

  // ---- the end ----

  void Drain() {
    // Every forward runs and its result lands, every request ends, every copy completes.
    draining_ = true;
    if (ahead_) {
      const PendingForward last = std::move(*ahead_);
      ahead_.reset();
      RunForward(last, nullptr, false);
      ASSERT_FALSE(::testing::Test::HasFailure());
    }
    ExecutionEvent results;
    for (auto& [id, model] : models_) {
      while (!model.owed.empty()) {
        results.events.emplace_back(OwedResult(id, model));
      }
    }
    ASSERT_NO_THROW(scheduler_.Advance(results));
    ExecutionEvent ends;
    for (auto& [id, model] : models_) {
      if (model.done) {
        continue;
      }
      const std::string state = StateOf(scheduler_, id);
      const bool finishable = (state == "PrefillDone" || state == "Decoding" ||
                               state == "Retracted" || state == "PrefillAwaitingResult") &&
                              !Pinned(case_.role, state);
      if (finishable) {
        ends.events.emplace_back(forward::Finish{id});
      } else {
        ends.events.emplace_back(forward::Abort{id});
      }
      Forget(id, model, true);
    }
    ASSERT_NO_THROW(scheduler_.Advance(ends));
    TakeKvEvents();
    // Each round completes the copies in flight, then a step removes the finished requests and
    // ships the write-backs their finish queued.
    for (int round = 0; round < 6; ++round) {
      ExecutionEvent copies;
      for (const InFlight& op : load_backs_in_flight_) {
        copies.events.emplace_back(cache::LoadBackDone{op.op_id, op.success});
      }
      for (InFlight& op : write_backs_in_flight_) {
        WriteBackLanded(op);
        copies.events.emplace_back(cache::WriteBackDone{op.op_id});
      }
      load_backs_in_flight_.clear();
      write_backs_in_flight_.clear();
      ASSERT_NO_THROW(scheduler_.Advance(copies));
      CheckIndexedContent();
      Step(true);
      ASSERT_FALSE(::testing::Test::HasFailure());
      TakeKvEvents();
      CheckIndexedContent();
      EndRecordedStep(true);
      if (load_backs_in_flight_.empty() && write_backs_in_flight_.empty()) {
        break;
      }
    }
    ASSERT_TRUE(load_backs_in_flight_.empty() && write_backs_in_flight_.empty());
    ASSERT_FALSE(scheduler_.TransferManager().HasTransfersInFlight());
    ASSERT_TRUE(scheduler_.PendingWriteBacks().empty());
    ASSERT_TRUE(scheduler_.ClearCache()) << "the cache could not be cleared at the end";
    TakeKvEvents();
    EXPECT_EQ(kv_events_.Announced(), 0) << "pages still announced after the cache was cleared";
    EXPECT_EQ(scheduler_.DevicePool().NumEmptyLcmBlocks(), scheduler_.DevicePool().NumLcmBlocks());
    EXPECT_EQ(scheduler_.HostPool().NumEmptyLcmBlocks(), scheduler_.HostPool().NumLcmBlocks());
    ExecutionPlan last;
    ASSERT_NO_THROW(last = scheduler_.NextExecutionPlan());
    EXPECT_EQ(last.batches.size(), 1u);
    EXPECT_TRUE(scheduler_.Requests().empty());
  }

  const DriverCase& case_;
  RunRecord* record_;
  const bool content_;
  SchedulerConfig config_;
  Scheduler scheduler_;
  ContentModel content_model_;
  ProgressWatch progress_;
  std::mt19937 rng_;
  std::mt19937 late_rng_;
  // The latest plan's forward when the caller runs it only once the next plan is taken.
  std::optional<PendingForward> ahead_;
  // Requests that read garbage: everything they write is garbage too.
  std::set<std::string> content_tainted_;
  uint64_t serials_ = 0;
  bool draining_ = false;
  int long_results_ = 0;
  int empty_results_ = 0;
  int late_results_ = 0;
  int outgrowing_ = 0;
  int outgrown_ = 0;
  int ahead_steps_ = 0;
  std::vector<std::vector<int32_t>> prefixes_;
  std::map<std::string, Model> models_;
  std::vector<InFlight> write_backs_in_flight_;
  std::vector<InFlight> load_backs_in_flight_;
  KvEventWatch kv_events_;
  PageOwnership pages_;
  int step_ = 0;
  int next_id_ = 0;
  int submitted_ = 0;
  int prefills_ = 0;
  int decodes_ = 0;
  int remote_ = 0;
  int loads_ = 0;
  int failed_loads_ = 0;
  int write_backs_ = 0;
  int refused_ = 0;
  int clears_ = 0;
  int retractions_ = 0;
  int idle_steps_ = 0;
  std::map<std::string, int32_t> seen_retractions_;
  std::map<std::string, std::string> pre_state_;
};

}  // namespace vantrel::testing
