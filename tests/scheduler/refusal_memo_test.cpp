// A waiting request whose admission was refused is not planned again while the refusal is known
// to stand. It must still be admitted on the very step it would be without that memory: every
// case runs one scheduler as it is and a twin that forgets every refusal before each step, and
// the two must plan, report and hold alike throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "scheduler/driver/scheduler_driver_support.h"
#include "scheduler/scheduler_test_support.h"

namespace vantrel {
namespace {

using namespace testing;

std::string Describe(const ExecutionPlan& plan) {
  std::ostringstream out;
  const auto list = [&](const char* name, const auto& values) {
    out << name;
    for (const auto& value : values) {
      out << ' ' << value;
    }
    out << ';';
  };
  for (const auto& [group, pages] : plan.pages_to_zero) {
    list(group.c_str(), pages);
  }
  for (const auto& batch : plan.batches) {
    if (const auto* forward = std::get_if<ForwardBatch>(&batch)) {
      list("ids", forward->request_ids);
      list("prefix", forward->extend_prefix_lens);
      list("inputs", forward->input_lengths);
      for (const auto& [group, rows] : forward->flat_block_tables) {
        list(group.c_str(), rows);
      }
    } else if (const auto* loads = std::get_if<LoadBackBatch>(&std::get<CacheBatch>(batch))) {
      for (const auto& pages : loads->dst_pages) {
        list("load", pages);
      }
    } else {
      for (const auto& pages : std::get<WriteBackBatch>(std::get<CacheBatch>(batch)).src_pages) {
        list("store", pages);
      }
    }
  }
  for (const std::optional<ForwardBatch>* remote : {&plan.remote_prefill, &plan.remote_decode}) {
    if (remote->has_value()) {
      list("remote", (*remote)->request_ids);
    }
  }
  return out.str();
}

std::string DescribeEvents(Scheduler& scheduler) {
  std::ostringstream out;
  for (const KvEvent& event : scheduler.DrainKvEvents()) {
    if (const auto* stored = std::get_if<KvBlockStoredEvent>(&event)) {
      out << "+" << stored->block_hashes.front() << ' ';
    } else {
      out << "-" << std::get<KvBlockRemovedEvent>(event).block_hashes.front() << ' ';
    }
  }
  return out.str();
}

// One scheduler that keeps its refusals and one that forgets them, driven alike.
class Twins {
 public:
  explicit Twins(const SchedulerConfig& config) : kept_(config), forgetting_(config) {}

  void Apply(const std::function<void(Scheduler&)>& action) {
    action(kept_);
    action(forgetting_);
  }
  // Plans a step on both; the plan of the scheduler that keeps its refusals.
  ExecutionPlan Plan() {
    for (const auto& request : forgetting_.Requests()) {
      request->refused_admission.reset();
    }
    // By id: planning may let go of a request.
    struct Held {
      std::string request_id;
      uint64_t version;
      int32_t token_budget;
    };
    // Refusals kept although the cache changed since: they stand on the watch alone.
    std::vector<Held> stale;
    for (const auto& request : kept_.Requests()) {
      if (request->refused_admission &&
          request->refused_admission->cache_version != kept_.Coordinator().StateVersion()) {
        stale.push_back({request->request_id, request->refused_admission->cache_version,
                         request->refused_admission->inputs.token_budget});
      }
    }
    ExecutionPlan plan = kept_.NextExecutionPlan();
    const ExecutionPlan reference = forgetting_.NextExecutionPlan();
    EXPECT_EQ(Describe(plan), Describe(reference)) << "step " << steps_;
    for (const Held& held : stale) {
      const Request* request = kept_.FindRequest(held.request_id);
      if (request != nullptr && request->refused_admission &&
          request->refused_admission->cache_version == held.version) {
        ++held_over_changes_;
        if (request->refused_admission->inputs.token_budget != held.token_budget) {
          ++held_for_another_budget_;
        }
      }
    }
    ++steps_;
    return plan;
  }
  // Answers `plan` on both, as a model would, and compares what they hold and report. Loads
  // are held back while `hold_loads` is set.
  void Answer(const ExecutionPlan& plan, int32_t token = 7) {
    ExecutionEvent event;
    AppendTransfersDone(plan, event);
    if (hold_loads) {
      std::erase_if(event.events, [&](const ExecutionEvent::Event& e) {
        const auto* done = std::get_if<cache::LoadBackDone>(&e);
        if (done != nullptr) {
          held_loads_.push_back(*done);
        }
        return done != nullptr;
      });
    }
    AppendResults(ForwardOf(plan), event, token);
    Apply([&](Scheduler& s) { s.Advance(event); });
    Compare();
  }
  void Step(int32_t token = 7) { Answer(Plan(), token); }
  // Reports every held load as landed.
  void LandLoads() {
    ExecutionEvent event;
    for (const cache::LoadBackDone& done : held_loads_) {
      event.events.emplace_back(done);
    }
    held_loads_.clear();
    Apply([&](Scheduler& s) { s.Advance(event); });
    Compare();
  }

  bool hold_loads = false;
  void Compare() {
    EXPECT_EQ(Snapshot(kept_), Snapshot(forgetting_)) << "step " << steps_;
    EXPECT_EQ(DescribeEvents(kept_), DescribeEvents(forgetting_)) << "step " << steps_;
  }

  Scheduler& kept() { return kept_; }
  int held_over_changes() const { return held_over_changes_; }
  // Of those, refusals that stood for a step with another token budget.
  int held_for_another_budget() const { return held_for_another_budget_; }

 private:
  Scheduler kept_;
  Scheduler forgetting_;
  int steps_ = 0;
  int held_over_changes_ = 0;
  int held_for_another_budget_ = 0;
  std::vector<cache::LoadBackDone> held_loads_;
};

void Submit(Twins& twins, const RequestSpec& spec) {
  twins.Apply([&](Scheduler& s) { s.SubmitRequests({spec}); });
}

void Send(Twins& twins, const ExecutionEvent::Event& event) {
  twins.Apply([&](Scheduler& s) { Advance(s, event); });
  twins.Compare();
}

// A prompt of `shared` tokens 100, 101, ... then `own` tokens from `salt` on.
RequestSpec Prompt(std::string id, int32_t shared, int32_t own, int32_t salt,
                   int32_t max_new_tokens) {
  RequestSpec spec = Spec(std::move(id), shared, max_new_tokens);
  for (int32_t t = 0; t < own; ++t) {
    spec.tokens.push_back(salt + t);
  }
  return spec;
}

SchedulerConfig TightConfig(int32_t device_pages, bool host) {
  SchedulerConfig config = SmallConfig();
  config.num_device_pages = device_pages;
  config.disable_l2_cache = !host;
  config.max_scheduled_tokens = 512;
  config.max_batch_size = 32;
  config.enable_kv_cache_events = true;
  return config;
}

// One way a refused request "y" becomes admissible, or seems to. Throughout, "z" decodes and
// publishes a page every fourth step: the cache changes without making room.
struct OpeningCase {
  const char* name;
  SchedulerConfig config;
  // Runs on each scheduler before z comes.
  std::function<void(Scheduler&)> before;
  // Runs after z is decoding and before y is submitted.
  std::function<void(Twins&)> setup;
  RequestSpec waiting;
  // Runs once y has been refused for a few steps.
  std::function<void(Twins&)> opening;
  // Whether y is admitted within a few steps of the opening.
  bool admits = true;
};

void PrintTo(const OpeningCase& c, std::ostream* out) { *out << c.name; }

class RefusalMemo : public ::testing::TestWithParam<OpeningCase> {};

TEST_P(RefusalMemo, AdmitsOnTheStepTheCacheWouldAdmit) {
  const OpeningCase& c = GetParam();
  Twins twins(c.config);
  twins.Apply(c.before);
  Submit(twins, Prompt("z", 0, 66, 3000, 60));
  twins.Step();
  c.setup(twins);
  Submit(twins, c.waiting);
  for (int i = 0; i < 6; ++i) {
    twins.Step();
  }
  ASSERT_EQ(StateOf(twins.kept(), "y"), "Submitted") << "the case must refuse y first";
  EXPECT_GT(twins.held_over_changes(), 0) << "the refusal never stood over a changed cache";
  c.opening(twins);
  for (int i = 0; i < 16; ++i) {
    twins.Step();
  }
  EXPECT_EQ(StateOf(twins.kept(), "y") != "Submitted", c.admits);
}

// z holds 33 pages; "x" decodes and holds 31 of the rest.
SchedulerConfig OpeningConfig(int32_t free_pages, bool host) {
  return TightConfig(1 + 33 + 31 + free_pages, host);
}
void LongDecoder(Twins& twins) {
  Submit(twins, Prompt("x", 0, 64, 5000, 60));
  twins.Step();
}
void Nothing(Scheduler&) {}
// 84 tokens: 22 pages with the first chunk's reserve, 6 past a 64-token hit.
RequestSpec Waiting(int32_t shared) { return Prompt("y", shared, 84 - shared, 7000, 4); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalMemo,
    ::testing::Values(
        OpeningCase{"a_decode_finishes_and_frees_its_pages", OpeningConfig(9, false), Nothing,
                    LongDecoder, Waiting(0),
                    [](Twins& twins) { Send(twins, forward::Finish{"x"}); }},
        OpeningCase{"a_decode_is_aborted", OpeningConfig(9, false), Nothing, LongDecoder,
                    Waiting(0), [](Twins& twins) { Send(twins, forward::Abort{"x"}); }},
        // The retracted decode is readmitted ahead of y and takes its pages back.
        OpeningCase{"a_decode_is_retracted_and_readmitted_first", OpeningConfig(9, false), Nothing,
                    LongDecoder, Waiting(0),
                    [](Twins& twins) { Send(twins, forward::Retract{"x"}); }, false},
        OpeningCase{"a_pin_on_cached_pages_is_released", OpeningConfig(9, false), Nothing,
                    [](Twins& twins) {
                      // "c" leaves 64 tokens cached; "x" decodes on them, pinning them.
                      twins.Apply([](Scheduler& s) { CachePrompt(s, Prompt("c", 64, 0, 0, 1)); });
                      Submit(twins, Prompt("x", 64, 0, 0, 60));
                      twins.Step();
                    },
                    Waiting(0), [](Twins& twins) { Send(twins, forward::Abort{"x"}); }},
        // y's prompt goes on with x's output: each page x publishes is one that y hits, and y
        // fits once x published five of them.
        OpeningCase{"pages_of_its_prompt_are_published", OpeningConfig(2, false), Nothing,
                    LongDecoder,
                    [] {
                      RequestSpec spec = Prompt("y", 0, 64, 5000, 4);
                      spec.tokens.insert(spec.tokens.end(), 24, 7);
                      return spec;
                    }(),
                    [](Twins&) {}},
        // "q" loads y's first 64 tokens back from the host; once they land on the device y no
        // longer needs pages to copy them into.
        OpeningCase{"a_host_load_lands", TightConfig(1 + 33 + 17 + 8, true),
                    [](Scheduler& s) {
                      CachePrompt(s, Prompt("c", 64, 0, 0, 1));
                      RunStep(s);
                      RunStep(s);
                      ASSERT_TRUE(s.ClearL1Cache());
                    },
                    [](Twins& twins) {
                      twins.hold_loads = true;
                      Submit(twins, Prompt("q", 64, 1, 9000, 1));
                      twins.Step();
                    },
                    Waiting(64),
                    [](Twins& twins) {
                      twins.hold_loads = false;
                      twins.LandLoads();
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// Random traffic over shared prefixes in a pool too small for it: requests wait, are refused,
// and are admitted as others finish, publish, are retracted or aborted.
struct TrafficCase {
  const char* name;
  SchedulerConfig config;
};

void PrintTo(const TrafficCase& c, std::ostream* out) { *out << c.name; }

class RefusalMemoTraffic : public ::testing::TestWithParam<TrafficCase> {};

// The sanitizer build runs one seed, which the CI budget affords.
#ifdef NDEBUG
constexpr uint32_t kTrafficSeeds = 4;
#else
constexpr uint32_t kTrafficSeeds = 1;
#endif

TEST_P(RefusalMemoTraffic, PlansAsIfEveryRefusalWereForgotten) {
  const TrafficCase& c = GetParam();
  int held = 0;
  int held_for_budget = 0;
  for (uint32_t seed = 1; seed <= kTrafficSeeds; ++seed) {
    SCOPED_TRACE(seed);
    Twins twins(c.config);
    std::mt19937 random(seed);
    const auto below = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    int submitted = 0;
    for (int step = 0; step < 240 && !HasFailure(); ++step) {
      if (below(3) == 0) {
        const std::string id = "r" + std::to_string(submitted++);
        Submit(twins, Prompt(id, 8 * below(6), 4 + below(40), 1000 * submitted, 1 + below(24)));
      }
      const ExecutionPlan plan = twins.Plan();
      ExecutionEvent event;
      AppendTransfersDone(plan, event);
      AppendResults(ForwardOf(plan), event);
      twins.Apply([&](Scheduler& s) { s.Advance(event); });
      twins.Compare();
      // The caller's own actions: ends of requests that produced their output, and now and
      // then a retraction or an abort.
      std::vector<ExecutionEvent::Event> actions;
      for (const auto& request : twins.kept().Requests()) {
        const auto produced =
            static_cast<int32_t>(request->tokens.tokens.size()) - request->prompt_length;
        if (request->StateName() == "Decoding" && produced >= request->max_new_tokens) {
          actions.emplace_back(forward::Finish{request->request_id});
        } else if (request->StateName() == "Decoding" && below(40) == 0) {
          actions.emplace_back(forward::Retract{request->request_id});
        } else if (request->StateName() == "Submitted" && below(200) == 0) {
          actions.emplace_back(forward::Abort{request->request_id});
        }
      }
      for (const ExecutionEvent::Event& action : actions) {
        Send(twins, action);
      }
    }
    held += twins.held_over_changes();
    held_for_budget += twins.held_for_another_budget();
  }
  EXPECT_GT(held, 0) << "no refusal stood over a changed cache";
  EXPECT_GT(held_for_budget, 0) << "no refusal stood for another token budget";
}

SchedulerConfig TrafficConfig(std::vector<CacheGroupConfig> groups, int32_t device_pages,
                              bool host) {
  SchedulerConfig config = TightConfig(device_pages, host);
  config.cache_groups = std::move(groups);
  config.max_scheduled_tokens = 96;
  return config;
}

// With KV events off, admission registers no page of a waiting prompt.
SchedulerConfig WithoutKvEvents(SchedulerConfig config) {
  config.enable_kv_cache_events = false;
  return config;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalMemoTraffic,
    ::testing::Values(
        TrafficCase{"one_group", TrafficConfig({FullGroup()}, 49, false)},
        TrafficCase{"one_group_with_host", TrafficConfig({FullGroup()}, 49, true)},
        TrafficCase{"full_and_window",
                    TrafficConfig({FullGroup(), SlidingGroup("swa", 4, 8)}, 81, false)},
        TrafficCase{
            "packed_full_and_window_with_host",
            TrafficConfig({FullGroup("full", 4, 2), SlidingGroup("swa", 4, 8, 2)}, 41, true)},
        TrafficCase{"state_group", TrafficConfig({FullGroup(), StateGroup("state", 4)}, 81, false)},
        TrafficCase{"one_group_with_host_without_kv_events",
                    WithoutKvEvents(TrafficConfig({FullGroup()}, 49, true))},
        TrafficCase{
            "packed_full_and_window_with_host_without_kv_events",
            WithoutKvEvents(TrafficConfig({FullGroup("full", 4, 2), SlidingGroup("swa", 4, 8, 2)},
                                          41, true))},
        TrafficCase{
            "state_group_without_kv_events",
            WithoutKvEvents(TrafficConfig({FullGroup(), StateGroup("state", 4)}, 81, false))}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel
