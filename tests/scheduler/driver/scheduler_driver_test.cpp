// Seeded random runs of the whole scheduler in every role: requests from a few shared prefixes,
// each plan run as a model would, transfers completed or failed, peer events of a disaggregated
// pair, and the caller's events injected at random, invalid ones included. Every plan is
// checked against the request records, every refused event must change nothing, every request
// keeps moving and finishes, and the end leaves both pools empty. In content mode the driver
// also follows what every page holds, runs each plan's copies and forward in the caller's order
// with plans taken ahead of results, and checks what each forward reads and each index holds.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scheduler/driver/content_model.h"
#include "scheduler/driver/index_content.h"
#include "scheduler/driver/operation_positions.h"
#include "scheduler/driver/progress_watch.h"
#include "scheduler/driver/run_record.h"
#include "scheduler/driver/scheduler_driver_support.h"
#include "scheduler/operations/prefill_chunk.h"

namespace vantrel::testing {
namespace {

#ifdef __OPTIMIZE__
constexpr uint32_t kSeeds = 12;
constexpr uint32_t kContentSeeds = 6;
constexpr int kSteps = 300;
#else
// The sanitizer build runs unoptimised: one shorter run per configuration keeps it to seconds.
constexpr uint32_t kSeeds = 1;
constexpr uint32_t kContentSeeds = 1;
constexpr int kSteps = 120;
#endif
// A request that holds pages and produces no token for this many steps while nothing is in
// flight is stalled: nothing the caller could still report would move it.
constexpr int kStallSteps = 200;
// New requests wait while one submitted this many steps ago is still running, as a server holds
// back new work when its queue stops draining: a request that needs the whole device tier is
// overtaken by smaller ones for as long as they keep coming.
constexpr int kHoldBackSteps = 80;
// Every request finishes within this many steps of its submission.
constexpr int kFinishSteps = 300;

enum class Outcome { kApplied, kIgnored, kLogicError, kInvalidArgument, kRuntimeError, kOther };

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kApplied:
      return "applied";
    case Outcome::kIgnored:
      return "ignored";
    case Outcome::kLogicError:
      return "std::logic_error";
    case Outcome::kInvalidArgument:
      return "std::invalid_argument";
    case Outcome::kRuntimeError:
      return "std::runtime_error";
    case Outcome::kOther:
      break;
  }
  return "another exception";
}

bool Pinned(Role role, std::string_view state) {
  if (role == Role::P) {
    return state == "Prefilling" || state == "RemotePrefilling" ||
           state == "PrefillAwaitingResult" || state == "PrefillDone" || state == "Decoding";
  }
  return role == Role::D && state == "RemotePrefilling";
}

// A forward result the model owes for one operation.
struct Owed {
  // Tokens decided when the plan was taken.
  int32_t tokens = 0;
  // Tokens the operation was planned to bring at most; a longer result is one the next
  // operation was not planned for.
  int32_t reserve = 0;
  // Reported from this step on.
  int step = 0;
  // A decode: the position of the token it feeds, as the plan's checks worked it out.
  int32_t position = -1;
  // Names the operation among every one the driver took.
  uint64_t serial = 0;
  // The forward has run and produced `result`.
  bool ran = false;
  std::vector<int32_t> result;
  // The caller retracted the request after the operation was planned: its result is still
  // reported, as a server reports every operation it launched, and must be ignored.
  bool stale = false;
  // A prefill worker's final chunk is answered first without its token, then with it.
  bool empty_first = false;
};

// Where the peer of a decode worker writes a request's prompt.
struct RemoteWrite {
  std::vector<std::vector<int32_t>> rows;
  int32_t begin = 0;
  int32_t end = 0;
};

// The driver's own record of a request.
struct Model {
  int submitted_at = 0;
  int32_t prompt = 0;
  // The request has a limit of new tokens of its own, which the caller keeps to.
  bool limited = false;
  // Output tokens after which the model finishes the request.
  int32_t target = 0;
  int32_t generated = 0;
  // Output tokens decided, reported or not.
  int32_t decided = 0;
  // Every token decided so far, with the labels of their positions.
  LabelledTokens sequence;
  std::optional<RemoteWrite> remote;
  // Counts the times the driver let go of what the request was running.
  int32_t forgotten = 0;
  std::deque<Owed> owed;

  // Roles P and D: when the bootstrap arrives.
  std::optional<int> bootstrap_at;
  // The peer's answer to a hand-over (P) or a remote prefill (D).
  std::optional<int> peer_at;
  bool peer_fails = false;
  // Tokens the next decode may bring after the caller raised its reserve.
  int32_t reserve = 0;
  // The speculative candidates the request holds from its latest result that had any.
  std::vector<int32_t> candidates;
  // Finished or aborted by the driver.
  bool done = false;
  // Retracted holding more than the device tier holds: the caller ends it at this step.
  std::optional<int> end_outgrown_at;
};

struct InFlight {
  uint32_t op_id = 0;
  int step = 0;
  bool success = true;
  std::vector<CacheTransfer> transfers = {};
  // Write-backs: copied by the caller already.
  bool copied = false;
};

// One plan's forward work that the caller has not run yet; `serials` names each operation's
// result among the ones its request owes.
struct PendingForward {
  ForwardBatch batch;
  std::optional<ForwardBatch> remote_decode;
  std::vector<uint64_t> serials;
  // Per hand-over, its request's `forgotten` count when the plan was taken.
  std::vector<int32_t> handed_over = {};
};

std::vector<CacheGroupSpec> GroupSpecs(const Scheduler& scheduler) {
  std::vector<CacheGroupSpec> specs;
  for (const CacheGroup& group : scheduler.Coordinator().groups()) {
    specs.push_back(group.spec);
  }
  return specs;
}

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
                 long_results_, empty_results_, late_results_, outgrowing_, outgrown_,
                 ahead_steps_,
                 static_cast<long long>(ledger_.stored()),
                 static_cast<long long>(ledger_.removed()), scheduler_.MaxSingleRequestTokens(),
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
    CheckPlan(plan, retractions_ > retractions_before);
    CheckTainted(plan);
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
    CheckRecords();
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
        Retire(id);
        content_tainted_.erase(id);
      }
    }
  }

  // The pages a request got fresh or as load-back destinations are its own: nothing but its
  // tables holds them.
  void TakeOwnPages(const ExecutionPlan& plan) {
    std::map<std::pair<std::size_t, int32_t>, std::string> owner;
    for (const ForwardBatch* batch :
         {&ForwardOf(plan), plan.remote_prefill ? &*plan.remote_prefill : nullptr,
          plan.remote_decode ? &*plan.remote_decode : nullptr}) {
      if (batch == nullptr) {
        continue;
      }
      for (const auto& [group_id, rows] : batch->block_tables) {
        const std::size_t group = GroupOf(scheduler_, group_id);
        for (std::size_t i = 0; i < rows.size(); ++i) {
          for (const int32_t page : rows[i]) {
            owner[{group, page}] = batch->request_ids[i];
          }
        }
      }
    }
    const auto claim = [&](const std::pair<std::size_t, int32_t>& page) {
      std::string& previous = page_owner_[page];
      if (!previous.empty()) {
        own_pages_[previous].erase(page);
      }
      previous = owner.at(page);
      own_pages_[previous].insert(page);
    };
    for (const auto& [group_id, pages] : plan.pages_to_zero) {
      const std::size_t group = GroupOf(scheduler_, group_id);
      for (const int32_t page : pages) {
        claim({group, page});
      }
    }
    if (const auto* load_backs = CacheBatchOf<LoadBackBatch>(plan)) {
      for (std::size_t op = 0; op < load_backs->op_ids.size(); ++op) {
        std::vector<std::pair<std::size_t, int32_t>>& pages = load_pages_[load_backs->op_ids[op]];
        for (std::size_t t = 0; t < load_backs->dst_pages[op].size(); ++t) {
          const std::pair<std::size_t, int32_t> page{load_backs->group_ids[op][t],
                                                     load_backs->dst_pages[op][t]};
          claim(page);
          load_owner_[load_backs->op_ids[op]] = owner.at(page);
          pages.push_back(page);
        }
      }
    }
  }

  // A request that leaves its admission takes its own pages along; they are checked against the
  // next plan's write-backs once more.
  void Retire(const std::string& id) {
    const auto it = own_pages_.find(id);
    if (it != own_pages_.end()) {
      if (tainted_.erase(id) > 0) {
        retired_.insert(it->second.begin(), it->second.end());
      }
      own_pages_.erase(it);
    }
  }

  // A failed load-back taints its request: none of its own pages may reach the device index or
  // the host tier.
  void CheckTainted(const ExecutionPlan& plan) {
    std::set<std::pair<std::size_t, int32_t>> forbidden = retired_;
    const std::vector<std::string> ids = GroupIds(scheduler_);
    for (const std::string& id : tainted_) {
      const Request* request = scheduler_.FindRequest(id);
      const auto& own = own_pages_[id];
      forbidden.insert(own.begin(), own.end());
      ASSERT_TRUE(request != nullptr && InForwardState(*request)) << id;
      for (const auto& [group_id, pages] : BuildBlockTables(
               scheduler_.Coordinator(), request->forwardResources("driver").block_tables, ids)) {
        const std::size_t group = GroupOf(scheduler_, group_id);
        for (const int32_t page : pages) {
          if (own.contains({group, page})) {
            ASSERT_FALSE(IndexedDevicePage(scheduler_, group, page))
                << id << " lost a load-back, yet its page " << page << " of group " << group_id
                << " is cached";
          }
        }
      }
    }
    retired_.clear();
    if (const auto* write_backs = CacheBatchOf<WriteBackBatch>(plan)) {
      for (std::size_t op = 0; op < write_backs->op_ids.size(); ++op) {
        for (std::size_t t = 0; t < write_backs->src_pages[op].size(); ++t) {
          ASSERT_FALSE(
              forbidden.contains({write_backs->group_ids[op][t], write_backs->src_pages[op][t]}))
              << "page " << write_backs->src_pages[op][t]
              << " of a request that lost a load-back is written back";
        }
      }
    }
  }

  // A run of plans that give no request anything while a request could run is a stall, when
  // nothing holds device pages (any request within the size limit fits an empty tier) or when a
  // request that capacity retraction may take holds them. Requests that may not be retracted
  // can legitimately hold the tier until the caller ends them, except on a prefill worker: it
  // retracts nobody, and every prompt it admitted must finish.
  void CheckProgress(const ExecutionPlan& plan) {
    const bool work =
        !ForwardOf(plan).request_ids.empty() || plan.remote_prefill || plan.remote_decode;
    bool runnable = false;
    bool holding = false;
    bool victim = false;
    for (const auto& request : scheduler_.Requests()) {
      const std::string_view state = request->StateName();
      runnable = runnable || state == "Submitted" || state == "Prefilling" ||
                 state == "PrefillDone" || state == "Decoding" ||
                 (state == "Retracted" && !Outgrown(request->request_id));
      if (InForwardState(*request)) {
        holding = true;
        victim =
            victim || case_.role == Role::P ||
            (request->max_new_tokens <= 0 &&
             (state == "Prefilling" || state == "PrefillDone" || state == "Decoding") &&
             request->forwardResources("driver").forwards_in_flight == 0);
      }
    }
    const bool in_flight =
        !load_backs_in_flight_.empty() || !write_backs_in_flight_.empty() || AnyOwed();
    idle_steps_ = work || !runnable || in_flight || (holding && !victim) ? 0 : idle_steps_ + 1;
    if (idle_steps_ > 12) {
      std::string states;
      for (const auto& request : scheduler_.Requests()) {
        states += request->request_id + ":" + std::string(request->StateName()) + " max_new " +
                  std::to_string(request->max_new_tokens) + " retractions " +
                  std::to_string(request->num_retractions) + "\n";
      }
      FAIL() << "no request ran for " << idle_steps_ << " steps:\n"
             << states << Snapshot(scheduler_);
    }
  }

  // Records what the plan's operations owe: the length of every forward result is decided
  // here, its tokens when the forward runs.
  std::vector<uint64_t> TakePlan(const ExecutionPlan& plan) {
    TakeOwnPages(plan);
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
        owed.position = PlannedPosition(batch.request_ids[i]);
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
          model.remote = RemoteWrite{RowsOf(prefill, i), prefill.extend_prefix_lens[i],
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

  // The position of the token a decode planned now feeds: the request's last token, moved on
  // by what its forwards still in flight bring.
  int32_t PlannedPosition(const std::string& id) const {
    int32_t position = scheduler_.RequestTokenSize(id) - 1;
    for (const Owed& owed : models_.at(id).owed) {
      position += owed.tokens;
    }
    return position;
  }

  // The block-table rows of operation i, in group order, without the padding.
  std::vector<std::vector<int32_t>> RowsOf(const ForwardBatch& batch, std::size_t i) const {
    std::vector<std::vector<int32_t>> rows;
    for (const std::string& group_id : GroupIds(scheduler_)) {
      rows.push_back(Unpadded(batch.block_tables.at(group_id)[i]));
    }
    return rows;
  }

  // A decode writes from the position of the token it feeds, its width on, but never past its
  // request's own limit: the candidates past it have no page.
  OperationShape ShapeAt(const ForwardBatch& batch, std::size_t i, int32_t position) const {
    OperationShape shape;
    shape.length = batch.input_lengths[i];
    if (i < batch.extend_prefix_lens.size()) {
      shape.prefill = true;
      shape.prefix = batch.extend_prefix_lens[i];
      shape.replay = batch.extend_replay_lens[i];
      return shape;
    }
    shape.position = position;
    const Model& model = models_.at(batch.request_ids[i]);
    if (model.limited && case_.role != Role::P) {
      const int32_t width = config_.decode_input_tokens;
      const int32_t limit = model.prompt + std::max(width, model.target) + case_.overlap * width;
      if (position < limit) {
        shape.length = std::min(shape.length, limit - position);
      }
    }
    return shape;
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
    const auto owner = load_owner_.find(op.op_id);
    if (!op.success && owner != load_owner_.end()) {
      content_tainted_.insert(owner->second);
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
      Running run{batch.request_ids[i], &*owed, i,
                  ShapeAt(batch, i, static_cast<int32_t>(model.sequence.tokens.size()) - 1),
                  RowsOf(batch, i)};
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
        CheckReads(handed.request_ids[i], model, RowsOf(handed, i),
                   ShapeAt(handed, i, static_cast<int32_t>(model.sequence.tokens.size()) - 1),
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

  // Checks every slot an operation reads; whether it read garbage, which only a request that
  // planned over a failed load-back (or read such garbage before) may.
  bool CheckReads(const std::string& id, const Model& model,
                  const std::vector<std::vector<int32_t>>& rows, const OperationShape& shape,
                  const char* kind) {
    bool garbage = false;
    const std::vector<CacheGroupSpec>& groups = content_model_.groups();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const PositionRange range = ReadPositions(groups[g], shape);
      for (int32_t position = range.begin; position < range.end; ++position) {
        const std::optional<Label> held = content_model_.Read(g, rows[g], position);
        const Label expected = model.sequence.labels[static_cast<std::size_t>(position)];
        if (held && *held == kGarbage && content_tainted_.contains(id)) {
          garbage = true;
          continue;
        }
        if (!held || *held != expected) {
          ADD_FAILURE() << kind << " of " << id << " ("
                        << (shape.prefill ? "prefill from " + std::to_string(shape.prefix) +
                                                " replaying " + std::to_string(shape.replay) +
                                                " of " + std::to_string(shape.length)
                                          : "decode at " + std::to_string(shape.position))
                        << ") reads position " << position << " of group "
                        << config_.cache_groups[g].group_id << " through page "
                        << PageAt(groups[g], rows[g], position) << ", which holds "
                        << (held ? LabelName(*held) : std::string("no page")) << " instead of "
                        << LabelName(expected) << WhoseLabel(held ? *held : kUnknown)
                        << "\nrow: " << DescribeRow(rows[g]) << "\n"
                        << Snapshot(scheduler_);
          return garbage;
        }
      }
    }
    if (garbage) {
      content_tainted_.insert(id);
    }
    return garbage;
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

  static std::string DescribeRow(const std::vector<int32_t>& row) {
    std::string text;
    for (const int32_t page : row) {
      text += (text.empty() ? "" : " ") + std::to_string(page);
    }
    return text;
  }

  // Which request position a label is, for the failure message.
  std::string WhoseLabel(Label label) const {
    for (const auto& [id, model] : models_) {
      const auto& labels = model.sequence.labels;
      const auto it = std::find(labels.begin(), labels.end(), label);
      if (it != labels.end()) {
        return " (position " + std::to_string(it - labels.begin()) + " of " + id + ")";
      }
    }
    return "";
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
        add(RowsOf(ahead_->batch, i));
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
        Landed(op);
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
      if (model.done || !Outgrown(id)) {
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

  bool Outgrown(const std::string& id) const {
    return StateOf(scheduler_, id) == "Retracted" &&
           scheduler_.RequestTokenSize(id) > scheduler_.MaxSingleRequestTokens();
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

  void Landed(const InFlight& op) {
    const auto owner = load_owner_.find(op.op_id);
    if (owner == load_owner_.end()) {
      return;
    }
    const auto& own = own_pages_[owner->second];
    const auto& pages = load_pages_[op.op_id];
    if (!op.success && !pages.empty() && own.contains(pages.front())) {
      tainted_.insert(owner->second);
    }
    load_pages_.erase(op.op_id);
    load_owner_.erase(owner);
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
    Retire(id);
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

  // ---- checks ----

  void CheckPlan(const ExecutionPlan& plan, bool retracted) {
    ASSERT_FALSE(plan.batches.empty());
    ASSERT_TRUE(std::holds_alternative<ForwardBatch>(plan.batches.front()));
    const ForwardBatch& batch = ForwardOf(plan);
    const std::size_t ops = batch.request_ids.size();
    const std::size_t prefills = batch.extend_prefix_lens.size();
    const std::size_t decodes = batch.decode_input_ids.size();
    ASSERT_EQ(prefills + decodes, ops);
    ASSERT_LE(ops, static_cast<std::size_t>(config_.max_batch_size));

    // The batches after the forward batch: write-backs, then load-backs.
    std::size_t order = 0;
    for (std::size_t b = 1; b < plan.batches.size(); ++b) {
      const auto* cache = std::get_if<CacheBatch>(&plan.batches[b]);
      ASSERT_NE(cache, nullptr) << "a second forward batch";
      const std::size_t rank = std::holds_alternative<WriteBackBatch>(*cache) ? 1 : 2;
      ASSERT_GT(rank, order) << "cache batches out of order";
      order = rank;
    }
    if (!case_.host) {
      ASSERT_EQ(plan.batches.size(), 1u) << "copies with the host tier off";
    }

    // Token budget: decodes of role D charge nothing; a decode retried by capacity retraction
    // may take the budget below zero by at most its own input beyond one token.
    int64_t prefill_tokens = 0;
    int64_t decode_tokens = 0;
    for (std::size_t i = 0; i < ops; ++i) {
      (i < prefills ? prefill_tokens : decode_tokens) += batch.input_lengths[i];
    }
    const int64_t charged = prefill_tokens + (case_.role == Role::D ? 0 : decode_tokens);
    ASSERT_LE(charged, config_.max_scheduled_tokens + (case_.decode_input_tokens - 1))
        << prefills << " prefills of " << prefill_tokens << " tokens, " << decodes << " decodes of "
        << decode_tokens;
    if (case_.role == Role::D) {
      ASSERT_LE(prefills, 1u) << "role D runs at most one local prefill";
      ASSERT_LE(prefill_tokens, config_.max_scheduled_tokens);
    }
    if (case_.role == Role::P) {
      ASSERT_EQ(decodes, 0u) << "the prefill worker decoded locally";
    }
    if (case_.role == Role::Fused && !case_.mixed) {
      ASSERT_TRUE(prefills == 0 || decodes == 0) << "an unmixed step holds prefills and decodes";
    }
    // Mixed: while prefill work waits, decodes leave the hold-back to it (a decode retried
    // after a retraction aside).
    if (case_.role == Role::Fused && case_.mixed && !retracted) {
      const bool prefill_waits =
          std::any_of(pre_state_.begin(), pre_state_.end(), [](const auto& entry) {
            return entry.second == "Submitted" || entry.second == "Prefilling" ||
                   entry.second == "Retracted";
          });
      if (prefill_waits) {
        ASSERT_LE(decode_tokens,
                  config_.max_scheduled_tokens - MinPrefillChunkTokens(scheduler_.Coordinator()))
            << "decodes took the prefill hold-back";
      }
    }
    // Decode inputs: the executor feeds its own token, except for a request's first decode on
    // a worker of a disaggregated pair, which carries the token that came with its prefill.
    for (std::size_t d = 0; d < decodes; ++d) {
      const std::string& id = batch.request_ids[prefills + d];
      const Request* request = scheduler_.FindRequest(id);
      ASSERT_NE(request, nullptr);
      const bool first = case_.role == Role::D && pre_state_[id] == "PrefillDone";
      ASSERT_EQ(batch.decode_input_ids[d], first ? request->tokens.tokens.back() : -1) << id;
      ASSERT_TRUE(batch.spec_candidate_ids[d].empty()) << id;
    }
    if (plan.remote_decode) {
      const ForwardBatch& handed = *plan.remote_decode;
      for (std::size_t d = 0; d < handed.request_ids.size(); ++d) {
        const std::string& id = handed.request_ids[d];
        ASSERT_EQ(pre_state_[id], "PrefillDone") << id;
        Model& model = models_.at(id);
        ASSERT_EQ(handed.decode_input_ids[d], scheduler_.FindRequest(id)->tokens.tokens.back());
        ASSERT_EQ(handed.spec_candidate_ids[d], model.candidates) << id;
        model.candidates.clear();
      }
    }

    // Prefill inputs and the rule that only the last chunk may leave its prompt unfinished.
    std::size_t input_at = 0;
    for (std::size_t i = 0; i < prefills; ++i) {
      if (i + 1 < prefills) {
        ASSERT_TRUE(CompletesPrefill(batch, i))
            << "prefill " << i << " of " << batch.request_ids[i]
            << " leaves its prompt unfinished but is not the step's last prefill";
      }
      const Request* request = scheduler_.FindRequest(batch.request_ids[i]);
      ASSERT_NE(request, nullptr);
      const auto length = static_cast<std::size_t>(batch.input_lengths[i]);
      const auto first = request->tokens.tokens.begin() + batch.extend_prefix_lens[i];
      ASSERT_TRUE(std::equal(
          batch.input_ids.begin() + static_cast<std::ptrdiff_t>(input_at),
          batch.input_ids.begin() + static_cast<std::ptrdiff_t>(input_at + length), first))
          << "prefill input of " << batch.request_ids[i] << " is not its tokens";
      input_at += length;
    }
    ASSERT_EQ(input_at, batch.input_ids.size());

    // No request twice in a step; every local operation is a forward in flight.
    std::set<std::string> seen;
    for (const std::optional<ForwardBatch>* remote : {&plan.remote_prefill, &plan.remote_decode}) {
      if (remote->has_value()) {
        for (const std::string& id : (*remote)->request_ids) {
          ASSERT_TRUE(seen.insert(id).second) << id << " twice in one step";
        }
      }
    }
    for (const std::string& id : batch.request_ids) {
      ASSERT_TRUE(seen.insert(id).second) << id << " twice in one step";
      const Request* request = scheduler_.FindRequest(id);
      ASSERT_NE(request, nullptr) << id;
      ASSERT_TRUE(InForwardState(*request)) << id << " in " << request->StateName();
      ASSERT_GE(request->forwardResources("driver").forwards_in_flight, 1);
    }
    if (plan.remote_prefill) {
      ASSERT_EQ(case_.role, Role::D);
      ASSERT_EQ(plan.remote_prefill->request_ids.size(), 1u);
      ASSERT_EQ(plan.remote_prefill->decode_input_ids.size(), 0u);
      const std::string& id = plan.remote_prefill->request_ids.front();
      ASSERT_EQ(StateOf(scheduler_, id), "RemotePrefilling");
      ASSERT_EQ(plan.remote_prefill->extend_prefix_lens.front() +
                    plan.remote_prefill->input_lengths.front(),
                plan.remote_prefill->prefill_lengths.front())
          << "a remote admission must cover the whole prompt";
    }
    if (plan.remote_decode) {
      ASSERT_EQ(case_.role, Role::P);
      ASSERT_EQ(plan.remote_decode->extend_prefix_lens.size(), 0u);
    }

    // Every page a batch names is a live page of its request's tables.
    std::set<std::pair<std::size_t, int32_t>> named;
    CheckBatchTables(scheduler_, batch, "forward", named);
    for (const auto& [label, remote] : {std::pair{"remote prefill", &plan.remote_prefill},
                                        std::pair{"remote decode", &plan.remote_decode}}) {
      if (remote->has_value()) {
        CheckBatchTables(scheduler_, **remote, label, named);
      }
    }
    if (::testing::Test::HasFatalFailure()) {
      return;
    }
    CheckRowCoverage(batch, false);
    if (plan.remote_prefill) {
      CheckRowCoverage(*plan.remote_prefill, true);
    }
    if (::testing::Test::HasFatalFailure()) {
      return;
    }

    // Fresh pages belong to an operation of this plan and are not in the device index yet.
    std::set<std::pair<std::size_t, int32_t>> fresh;
    for (const auto& [group_id, pages] : plan.pages_to_zero) {
      const std::size_t group = GroupOf(scheduler_, group_id);
      for (const int32_t page : pages) {
        ASSERT_TRUE(fresh.emplace(group, page).second) << "page to zero listed twice: " << page;
        ASSERT_TRUE(named.contains({group, page}))
            << "page to zero " << page << " of group " << group_id << " is in no operation";
        ASSERT_FALSE(IndexedDevicePage(scheduler_, group, page))
            << "page to zero " << page << " of group " << group_id << " is already cached";
      }
    }
    // Load-back destinations are an operation's pages, not zeroed, and indexed only once the
    // copy has landed.
    if (const auto* load_backs = CacheBatchOf<LoadBackBatch>(plan)) {
      for (std::size_t op = 0; op < load_backs->op_ids.size(); ++op) {
        for (std::size_t t = 0; t < load_backs->dst_pages[op].size(); ++t) {
          const std::size_t group = load_backs->group_ids[op][t];
          const int32_t page = load_backs->dst_pages[op][t];
          ASSERT_TRUE(named.contains({group, page}))
              << "load-back destination " << page << " is in no operation of the plan";
          ASSERT_FALSE(fresh.contains({group, page}))
              << "load-back destination " << page << " is also a page to zero";
          ASSERT_FALSE(IndexedDevicePage(scheduler_, group, page))
              << "load-back destination " << page << " is cached before its copy landed";
        }
      }
    }
    // Write-backs copy into host pages they hold; pinned ones read device pages they hold.
    if (const auto* write_backs = CacheBatchOf<WriteBackBatch>(plan)) {
      for (std::size_t op = 0; op < write_backs->op_ids.size(); ++op) {
        if (case_.role == Role::D) {
          ASSERT_FALSE(write_backs->source_pinned[op]) << "role D started pinned stores";
        }
        for (std::size_t t = 0; t < write_backs->dst_pages[op].size(); ++t) {
          const std::size_t group = write_backs->group_ids[op][t];
          ASSERT_TRUE(
              LivePage(scheduler_, scheduler_.HostPool(), group, write_backs->dst_pages[op][t]))
              << "write-back into host page " << write_backs->dst_pages[op][t]
              << " that is not held";
          if (write_backs->source_pinned[op]) {
            ASSERT_TRUE(LiveDevicePage(scheduler_, group, write_backs->src_pages[op][t]))
                << "pinned write-back from device page " << write_backs->src_pages[op][t]
                << " that is not held";
          }
        }
      }
    }
    const CacheCoordinator& coordinator = scheduler_.Coordinator();
    ASSERT_LE(coordinator.storageKeys().size(), coordinator.storageKeyLimit());
    ASSERT_LE(scheduler_.ActiveLcmBlocks(),
              scheduler_.DevicePool().NumLcmBlocks() - scheduler_.DevicePool().NumEmptyLcmBlocks());
  }

  // Every position an operation writes has a live page in its row, in every group. A decode
  // writes from the position of the token it feeds: the request's last token, moved on by
  // what its forwards still in flight bring. A remote prefill needs, in a sliding window, the
  // positions the first decode attends to, which a device hit or the peer must fill.
  void CheckRowCoverage(const ForwardBatch& batch, bool remote) {
    const std::vector<CacheGroupSpec>& groups = content_model_.groups();
    for (std::size_t i = 0; i < batch.request_ids.size(); ++i) {
      const std::string& id = batch.request_ids[i];
      const bool prefill = i < batch.extend_prefix_lens.size();
      const OperationShape shape = ShapeAt(batch, i, prefill ? 0 : PlannedPosition(id));
      const std::vector<std::vector<int32_t>> rows = RowsOf(batch, i);
      for (std::size_t g = 0; g < groups.size(); ++g) {
        PositionRange range = WrittenPositions(groups[g], shape);
        if (remote && groups[g].kind == AttnKind::kSlidingWindow) {
          range.begin = std::max(0, range.end - groups[g].sliding_window_tokens + 1);
        }
        if (const std::optional<int32_t> position = UncoveredPosition(groups[g], rows[g], range)) {
          FAIL() << (remote    ? "remote prefill"
                     : prefill ? "prefill"
                               : "decode")
                 << " of " << id << " writes position " << *position << " of group "
                 << config_.cache_groups[g].group_id << " (positions " << range.begin << " to "
                 << range.end - 1 << ") but its row [" << DescribeRow(rows[g])
                 << "] has no page there; the request holds " << scheduler_.RequestTokenSize(id)
                 << " tokens with " << models_.at(id).owed.size() << " forwards in flight";
        }
      }
    }
  }

  // After each advance: token counts and forwards in flight agree with the model.
  void CheckRecords() {
    for (const auto& [id, model] : models_) {
      const Request* request = scheduler_.FindRequest(id);
      if (model.done) {
        if (request != nullptr) {
          ASSERT_TRUE(request->Is<fsm::Finished>()) << id << " is " << request->StateName();
        }
        continue;
      }
      ASSERT_NE(request, nullptr) << id << " vanished";
      ASSERT_FALSE(request->Is<fsm::Finished>()) << id << " finished behind the model's back";
      ASSERT_EQ(scheduler_.RequestTokenSize(id), model.prompt + model.generated) << id;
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

  // Announced pages are fully resident on the device until they are withdrawn.
  void TakeKvEvents() {
    names_.Learn(scheduler_);
    std::vector<KvEvent> events = scheduler_.DrainKvEvents();
    if (record_ != nullptr) {
      DigestKvEvents(record_->digest(), events);
    }
    ledger_.Take(std::move(events), kDriverGranularity);
    for (const uint64_t hash : ledger_.AnnouncedHashes()) {
      const std::string* content = names_.ContentOf(hash);
      ASSERT_NE(content, nullptr) << "block " << hash << " announced for no request's page";
      ASSERT_EQ(scheduler_.Coordinator().DeviceBoundaryResidency(CacheKey{0, 0, *content, 0}),
                BoundaryResidency::kResident)
          << "block " << hash << " is announced but not fully on the device";
    }
    // Without a sliding window or outside storage every page reaches the device index through a
    // registered publication, so a fully resident page has been announced.
    if (!case_.sliding && !case_.storage) {
      for (const auto& [hash, content] : names_.All()) {
        if (scheduler_.Coordinator().DeviceBoundaryResidency(CacheKey{0, 0, content, 0}) ==
            BoundaryResidency::kResident) {
          ASSERT_TRUE(ledger_.IsAnnounced(hash))
              << "block " << hash << " is fully on the device but was never announced: " << content;
        }
      }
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

  // What the scheduler must do with `event` for a request in `state`.
  Outcome Expected(const ExecutionEvent::Event& event, const std::string& state) const {
    const bool known = state != "gone";
    const bool finished = state == "Finished";
    const bool forward = state == "Prefilling" || state == "RemotePrefilling" ||
                         state == "PrefillAwaitingResult" || state == "PrefillDone" ||
                         state == "Decoding";
    if (!known) {
      return Outcome::kIgnored;
    }
    return std::visit(
        [&](const auto& e) -> Outcome {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, forward::Finish>) {
            if (Pinned(case_.role, state) || state == "Bootstrapping" || state == "Submitted" ||
                state == "Prefilling" || state == "RemotePrefilling") {
              return Outcome::kLogicError;
            }
            return finished ? Outcome::kIgnored : Outcome::kApplied;
          } else if constexpr (std::is_same_v<E, forward::Abort> ||
                               std::is_same_v<E, pd::FailedEvent>) {
            return finished ? Outcome::kIgnored : Outcome::kApplied;
          } else if constexpr (std::is_same_v<E, forward::Retract>) {
            if (finished || state == "Retracted") {
              return Outcome::kIgnored;
            }
            return forward ? Outcome::kApplied : Outcome::kLogicError;
          } else if constexpr (std::is_same_v<E, forward::UpdateReserveNumTokens>) {
            if (e.reserve_num_tokens_in_next_schedule_event < 0) {
              return Outcome::kInvalidArgument;
            }
            if (finished) {
              return Outcome::kIgnored;
            }
            return state == "Decoding" ? Outcome::kApplied : Outcome::kLogicError;
          } else if constexpr (std::is_same_v<E, pd::BootstrappedEvent>) {
            return state == "Bootstrapping" ? Outcome::kApplied : Outcome::kIgnored;
          } else if constexpr (std::is_same_v<E, pd::SucceededEvent>) {
            if (finished) {
              return Outcome::kIgnored;
            }
            return state == "PrefillDone" || state == "Decoding" ? Outcome::kApplied
                                                                 : Outcome::kLogicError;
          } else if constexpr (std::is_same_v<E, pd::RemotePrefillDoneEvent>) {
            const Request* request = scheduler_.FindRequest(e.request_id);
            if (state != "RemotePrefilling" && request->remote_prefill_before_retract) {
              // The peer's late report of the prefill a caller's retraction interrupted.
              return Outcome::kIgnored;
            }
            if (state == "RemotePrefilling") {
              return e.bootstrap_token < 0 ? Outcome::kInvalidArgument : Outcome::kApplied;
            }
            if (state == "PrefillDone" || state == "Decoding" || finished) {
              return Outcome::kIgnored;
            }
            return Outcome::kLogicError;
          } else if constexpr (std::is_same_v<E, forward::ExtendResult>) {
            if (finished) {
              return Outcome::kIgnored;
            }
            if (!forward) {
              return Outcome::kLogicError;
            }
            const Request* request = scheduler_.FindRequest(e.request_id);
            const int32_t in_flight = request->forwardResources("driver").forwards_in_flight;
            const bool appends =
                !e.tokens.empty() && state != "Prefilling" && state != "RemotePrefilling";
            if (appends && e.tokens.size() > 100) {
              return Outcome::kInvalidArgument;
            }
            if (in_flight == 0) {
              return Outcome::kLogicError;
            }
            if (state == "Prefilling" && !e.tokens.empty()) {
              return Outcome::kRuntimeError;
            }
            return Outcome::kApplied;
          } else {
            return Outcome::kApplied;
          }
        },
        event);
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
    const Outcome expected = Expected(event, state);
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
    const char* name = std::visit([](const auto& e) { return TypeName(e); }, event);
    if (record_ != nullptr) {
      record_->digest() << "event" << name << OutcomeName(outcome) << what;
    }
    if (outcome == Outcome::kApplied && expected == Outcome::kIgnored) {
      ASSERT_FALSE(changed) << name << " should have been ignored but changed\n"
                            << before << "into\n"
                            << after;
    } else if (outcome != expected) {
      FAIL() << name << " for " << IdOf(event) << ": expected " << OutcomeName(expected) << ", got "
             << OutcomeName(outcome) << " (" << what << ")";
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
              Forget(IdOf(event), *model, true);
            } else if constexpr (std::is_same_v<E, forward::Retract>) {
              Forget(IdOf(event), *model, false);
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
    CheckRecords();
    TakeKvEvents();
  }

  template <typename E>
  static const char* TypeName(const E&) {
    if constexpr (std::is_same_v<E, cache::WriteBackDone>) return "WriteBackDone";
    if constexpr (std::is_same_v<E, cache::LoadBackDone>) return "LoadBackDone";
    if constexpr (std::is_same_v<E, forward::ExtendResult>) return "ExtendResult";
    if constexpr (std::is_same_v<E, forward::Finish>) return "Finish";
    if constexpr (std::is_same_v<E, forward::Abort>) return "Abort";
    if constexpr (std::is_same_v<E, forward::Retract>) return "Retract";
    if constexpr (std::is_same_v<E, forward::UpdateReserveNumTokens>) return "UpdateReserve";
    if constexpr (std::is_same_v<E, pd::BootstrappedEvent>) return "Bootstrapped";
    if constexpr (std::is_same_v<E, pd::FailedEvent>) return "Failed";
    if constexpr (std::is_same_v<E, pd::SucceededEvent>) return "Succeeded";
    if constexpr (std::is_same_v<E, pd::RemotePrefillDoneEvent>) return "RemotePrefillDone";
    return "?";
  }

  static std::string IdOf(const ExecutionEvent::Event& event) {
    return std::visit(
        [](const auto& e) -> std::string {
          if constexpr (requires { e.request_id; }) {
            return e.request_id;
          } else {
            return "op " + std::to_string(e.op_id);
          }
        },
        event);
  }

  int32_t InFlightOf(const ExecutionEvent::Event& event) const {
    const Request* request = scheduler_.FindRequest(IdOf(event));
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
    ASSERT_EQ(ledger_.Announced(), 0) << "a device clear left pages announced";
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
    EXPECT_EQ(ledger_.Announced(), 0) << "pages still announced after the cache was cleared";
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
  KvLedger ledger_;
  BlockNames names_;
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
  std::map<std::string, std::set<std::pair<std::size_t, int32_t>>> own_pages_;
  std::map<uint32_t, std::string> load_owner_;
  std::map<uint32_t, std::vector<std::pair<std::size_t, int32_t>>> load_pages_;
  std::map<std::pair<std::size_t, int32_t>, std::string> page_owner_;
  std::set<std::string> tainted_;
  std::set<std::pair<std::size_t, int32_t>> retired_;
};

// Retractions and refused clears log at info level; thousands of them would bury a failure.
class SchedulerDriverTest : public ::testing::TestWithParam<DriverCase> {
 protected:
  void SetUp() override {
    level_ = spdlog::get_level();
    spdlog::set_level(spdlog::level::warn);
  }
  void TearDown() override { spdlog::set_level(level_); }

 private:
  spdlog::level::level_enum level_ = spdlog::level::info;
};

// The first seeds of each configuration run with a record of what the caller saw, compared with
// the one kept in the recorded-runs file. VANTREL_WRITE_RECORDED_RUNS=<file> writes the records
// there instead, from a build that runs every step (an optimised one).
constexpr uint32_t kRecordedSeeds = 2;
constexpr uint32_t kRecordedContentSeeds = 1;

std::string RecordName(const DriverCase& c, uint32_t seed, bool content) {
  return std::string(c.name) + (content ? ":content:" : ":plain:") + std::to_string(seed);
}

// The recorded digests of one run, as RunRecord::Text writes them; empty when none is kept.
std::string RecordedRun(const std::string& name) {
  std::ifstream in(VANTREL_RECORDED_RUNS);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ' ') {
      return line.substr(name.size() + 1);
    }
  }
  return {};
}

// The digests of a record's text: its steps, then its drain.
std::pair<std::vector<std::string>, std::vector<std::string>> SplitRecord(const std::string& text) {
  const auto split = [](const std::string& list) {
    std::vector<std::string> digests;
    std::istringstream in(list);
    for (std::string digest; std::getline(in, digest, ',');) {
      digests.push_back(digest);
    }
    return digests;
  };
  const std::size_t space = text.find(' ');
  return {split(text.substr(0, space)),
          space == std::string::npos ? std::vector<std::string>() : split(text.substr(space + 1))};
}

// Names the first step at which the run differs from the kept one. A run shorter than the kept
// one (the sanitizer build's) is compared over its steps before the drain.
void CompareWithRecord(const std::string& name, const RunRecord& record, bool whole) {
  const std::string kept_text = RecordedRun(name);
  ASSERT_FALSE(kept_text.empty()) << "no recorded run " << name << " in " << VANTREL_RECORDED_RUNS;
  const auto [kept_steps, kept_drain] = SplitRecord(kept_text);
  const auto [steps, drain] = SplitRecord(record.Text());
  ASSERT_LE(steps.size(), kept_steps.size()) << "run " << name << " is longer than its record";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_EQ(steps[i], kept_steps[i])
        << "run " << name << " differs from its record at step " << i;
  }
  if (!whole) {
    return;
  }
  ASSERT_EQ(steps.size(), kept_steps.size()) << "run " << name << " is shorter than its record";
  ASSERT_EQ(drain.size(), kept_drain.size()) << "run " << name << ": the drain took other rounds";
  for (std::size_t i = 0; i < drain.size(); ++i) {
    ASSERT_EQ(drain[i], kept_drain[i])
        << "run " << name << " differs from its record at round " << i << " of the drain";
  }
}

void RunSeeds(const DriverCase& c, uint32_t first_seed, uint32_t seeds, bool content) {
  const char* write_to = std::getenv("VANTREL_WRITE_RECORDED_RUNS");
  const uint32_t recorded = content ? kRecordedContentSeeds : kRecordedSeeds;
  for (uint32_t seed = first_seed; seed < first_seed + seeds; ++seed) {
    // Printed first so that even a fatal abort names its seed.
    std::fprintf(stderr, "[driver] config %s seed %u%s\n", c.name, seed,
                 content ? " (content)" : "");
    SCOPED_TRACE("config " + std::string(c.name) + " seed " + std::to_string(seed) +
                 (content ? " in content mode" : ""));
    std::optional<RunRecord> record;
    if (seed < first_seed + recorded) {
      record.emplace();
    }
    {
      SchedulerDriver driver(c, seed, content, record ? &*record : nullptr);
      driver.Run(kSteps * c.step_factor);
    }
    if (::testing::Test::HasFailure()) {
      return;
    }
    if (!record) {
      continue;
    }
    const std::string name = RecordName(c, seed, content);
    if (write_to != nullptr) {
      std::ofstream(write_to, std::ios::app) << name << ' ' << record->Text() << '\n';
    } else {
      CompareWithRecord(name, *record, kSteps == 300);
    }
  }
}

TEST_P(SchedulerDriverTest, RandomRunsKeepEveryInvariant) {
  RunSeeds(GetParam(), 1, kSeeds, false);
}

TEST_P(SchedulerDriverTest, RandomRunsReadAndIndexOnlyTheRightContent) {
  RunSeeds(GetParam(), 1001, kContentSeeds, true);
}

INSTANTIATE_TEST_SUITE_P(
    Roles, SchedulerDriverTest,
    ::testing::Values(
        DriverCase{.name = "fused_host"},
        DriverCase{.name = "fused_mixed_host_window", .mixed = true, .sliding = true},
        DriverCase{
            .name = "fused_no_host_window_overlap", .host = false, .sliding = true, .overlap = 1},
        DriverCase{
            .name = "fused_mixed_no_host_state", .mixed = true, .host = false, .state = true},
        DriverCase{.name = "fused_host_storage_window_state",
                   .sliding = true,
                   .state = true,
                   .storage = true},
        DriverCase{.name = "fused_mixed_two_token_decode",
                   .mixed = true,
                   .sliding = true,
                   .decode_input_tokens = 2},
        DriverCase{.name = "fused_mixed_replayed_window",
                   .mixed = true,
                   .sliding = true,
                   .replayable = true,
                   .prefix_replay_tokens = 12},
        DriverCase{.name = "fused_no_prefix_cache", .sliding = true, .no_prefix_cache = true},
        DriverCase{.name = "decode_worker_replayed_window",
                   .role = Role::D,
                   .sliding = true,
                   .replayable = true,
                   .prefix_replay_tokens = 5},
        DriverCase{.name = "fused_two_slots_small_budget_shards",
                   .sliding = true,
                   .max_batch_size = 2,
                   .max_scheduled_tokens = 12,
                   .shards = 2},
        DriverCase{.name = "prefill_worker_host", .role = Role::P, .sliding = true},
        DriverCase{.name = "prefill_worker_storage_state_overlap",
                   .role = Role::P,
                   .state = true,
                   .storage = true,
                   .overlap = 1,
                   .max_batch_size = 3},
        DriverCase{
            .name = "prefill_worker_no_host_state", .role = Role::P, .host = false, .state = true},
        // Partial prompts over host hits whose load-backs land late, in a tier that holds few.
        DriverCase{.name = "prefill_worker_tight_host",
                   .role = Role::P,
                   .device_pages = 12,
                   .max_scheduled_tokens = 8,
                   .page_spread = 1,
                   .step_factor = 4,
                   .near_limit_share = 6},
        DriverCase{
            .name = "decode_worker_host_overlap", .role = Role::D, .sliding = true, .overlap = 1},
        DriverCase{
            .name = "decode_worker_no_host_state", .role = Role::D, .host = false, .state = true},
        DriverCase{.name = "decode_worker_host_state_small_budget",
                   .role = Role::D,
                   .state = true,
                   .max_scheduled_tokens = 9},
        // Tight: a few LCM blocks, small budgets, many requests near the size limit; where every
        // request has a limit of its own, capacity retraction has no victim to free the tier.
        DriverCase{.name = "fused_tight_no_host_window",
                   .host = false,
                   .sliding = true,
                   .device_pages = 10,
                   .max_scheduled_tokens = 64,
                   .page_spread = 0,
                   .step_factor = 4,
                   .near_limit_share = 6,
                   .bounded_output = true},
        DriverCase{.name = "fused_tight_host_window_state",
                   .sliding = true,
                   .state = true,
                   .device_pages = 14,
                   .max_scheduled_tokens = 16,
                   .page_spread = 2,
                   .step_factor = 4,
                   .near_limit_share = 6,
                   .bounded_output = true},
        DriverCase{.name = "fused_tight_mixed_no_host_state_overlap",
                   .mixed = true,
                   .host = false,
                   .state = true,
                   .overlap = 1,
                   .device_pages = 10,
                   .max_scheduled_tokens = 12,
                   .page_spread = 1,
                   .step_factor = 4,
                   .near_limit_share = 6},
        DriverCase{.name = "decode_worker_tight_no_host_window",
                   .role = Role::D,
                   .host = false,
                   .sliding = true,
                   .device_pages = 12,
                   .max_scheduled_tokens = 24,
                   .page_spread = 1,
                   .step_factor = 4,
                   .near_limit_share = 6,
                   .bounded_output = true},
        DriverCase{.name = "decode_worker_tight_host_window_state",
                   .role = Role::D,
                   .sliding = true,
                   .state = true,
                   .device_pages = 12,
                   .max_scheduled_tokens = 16,
                   .page_spread = 1,
                   .step_factor = 4,
                   .near_limit_share = 6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::testing
