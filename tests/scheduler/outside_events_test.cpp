/*
 * Parameterized tests drive a Scheduler with outside events (forward results, finish, abort,
 * retract, reserve updates and disaggregation events) and check, for each role and starting state,
 * whether the event is accepted, ignored or refused. Each case brings request "r" to a named state
 * with BringTo, applies one event through testing::Advance, and compares the text Outcome reports
 * and the state StateOf reads afterwards. The plain tests then pass whole batches to
 * Scheduler::Advance. They check that events before a throwing one stay applied and what the
 * applied count reports. They also cover results landing in order on their own requests and the
 * sequence numbers that retraction hands out.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/scheduler_test_support.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::BringTo;
using testing::Outcome;
using testing::SmallConfig;
using testing::StateOf;

// Builds the text of a transition the state machine refuses; for example Invalid("FinishEvent",
// "Submitted") gives "logic_error: FSM transition invalid: event=vantrel::fsm::FinishEvent;
// state=vantrel::fsm::Submitted".
std::string Invalid(const char* event, const char* state) {
  return std::string("logic_error: FSM transition invalid: event=vantrel::fsm::") + event +
         "; state=vantrel::fsm::" + state;
}

// One row of a table: role picks the config through SmallConfig, state names what BringTo reaches,
// and event is applied exactly once.
struct HandlerCase {
  const char* name;
  Role role;
  const char* state;
  ExecutionEvent::Event event;
  // The exception, or "no exception".
  std::string outcome;
  // The state StateOf must read after the event; every refused row keeps the starting state.
  const char* state_after;
};

class OutsideEventHandlers : public ::testing::TestWithParam<HandlerCase> {};

TEST_P(OutsideEventHandlers, AcceptIgnoreOrRefuseByState) {
  const HandlerCase& c = GetParam();
  Scheduler scheduler(SmallConfig(c.role));
  BringTo(scheduler, "r", c.state);
  // The token count is taken before the event so that a refused event can be shown to leave the
  // request's tokens untouched.
  const int32_t tokens = scheduler.RequestTokenSize("r");
  EXPECT_EQ(Outcome([&] { testing::Advance(scheduler, c.event); }), c.outcome);
  EXPECT_EQ(StateOf(scheduler, "r"), c.state_after);
  // Only refused rows compare tokens, because an accepted ExtendResult with a token appends it.
  if (c.outcome != "no exception") {
    EXPECT_EQ(scheduler.RequestTokenSize("r"), tokens);
  }
}

// The text Outcome gives when the call throws nothing; rows compare it against their std::string
// outcome.
const char* const kOk = "no exception";
const std::string kPdFinish = "logic_error: PD Finish received while transfer pages are pinned";
const std::string kBadReserve =
    "invalid_argument: UpdateReserveNumTokens requires a non-negative reserve";

// An ExtendResult for "r" carrying the given output tokens and an empty candidate list.
forward::ExtendResult Result(std::vector<int32_t> tokens) { return {"r", std::move(tokens), {}}; }

// A prefill chunk that is not the last must come back empty, and a result with no forward in
// flight fails in ResultLanded. PrefillAwaitingResult moves to PrefillDone only when a token
// arrives. Results reaching a Retracted or Finished request are taken without changing the state.
INSTANTIATE_TEST_SUITE_P(
    ExtendResult, OutsideEventHandlers,
    ::testing::Values(
        HandlerCase{"bootstrapping", Role::P, "Bootstrapping", Result({9}),
                    Invalid("ExtendResultEvent", "Bootstrapping"), "Bootstrapping"},
        HandlerCase{"submitted", Role::Fused, "Submitted", Result({9}),
                    Invalid("ExtendResultEvent", "Submitted"), "Submitted"},
        HandlerCase{"intermediate_chunk_no_tokens", Role::Fused, "Prefilling", Result({}), kOk,
                    "Prefilling"},
        HandlerCase{"intermediate_chunk_with_tokens", Role::Fused, "Prefilling", Result({9}),
                    "runtime_error: ExtendResultEvent: an intermediate prefill chunk produces no "
                    "tokens",
                    "Prefilling"},
        HandlerCase{"remote_prefill_never_has_a_local_forward", Role::D, "RemotePrefilling",
                    Result({9}),
                    "logic_error: ForwardResources::ResultLanded: no forward operation in flight",
                    "RemotePrefilling"},
        HandlerCase{"awaiting_result_gets_its_token", Role::P, "PrefillAwaitingResult", Result({9}),
                    kOk, "PrefillDone"},
        HandlerCase{"awaiting_result_empty", Role::P, "PrefillAwaitingResult", Result({}), kOk,
                    "PrefillAwaitingResult"},
        HandlerCase{"prefill_done", Role::Fused, "PrefillDone", Result({9}), kOk, "PrefillDone"},
        HandlerCase{"decoding", Role::Fused, "Decoding", Result({9}), kOk, "Decoding"},
        HandlerCase{"decoding_without_forward_in_flight", Role::P, "Decoding", Result({9}),
                    "logic_error: ForwardResources::ResultLanded: no forward operation in flight",
                    "Decoding"},
        // The forward in flight at the retraction reports: its result is ignored.
        HandlerCase{"retracted", Role::Fused, "Retracted", Result({9}), kOk, "Retracted"},
        HandlerCase{"finished", Role::Fused, "Finished", Result({9}), kOk, "Finished"}),
    [](const auto& info) { return std::string(info.param.name); });

// A fused worker finishes from PrefillDone, Retracted and Finished, so a repeated Finish is
// accepted. On P and D roles Finish is refused with the pinned-pages error in every prefill state
// shown. A D worker that reached Decoding finishes normally.
INSTANTIATE_TEST_SUITE_P(
    Finish, OutsideEventHandlers,
    ::testing::Values(
        HandlerCase{"bootstrapping", Role::D, "Bootstrapping", forward::Finish{"r"},
                    Invalid("FinishEvent", "Bootstrapping"), "Bootstrapping"},
        HandlerCase{"submitted", Role::Fused, "Submitted", forward::Finish{"r"},
                    Invalid("FinishEvent", "Submitted"), "Submitted"},
        HandlerCase{"prefilling", Role::Fused, "Prefilling", forward::Finish{"r"},
                    Invalid("FinishEvent", "Prefilling"), "Prefilling"},
        HandlerCase{"prefilling_on_prefill_worker", Role::P, "Prefilling", forward::Finish{"r"},
                    kPdFinish, "Prefilling"},
        HandlerCase{"remote_prefilling", Role::D, "RemotePrefilling", forward::Finish{"r"},
                    kPdFinish, "RemotePrefilling"},
        HandlerCase{"awaiting_result", Role::P, "PrefillAwaitingResult", forward::Finish{"r"},
                    kPdFinish, "PrefillAwaitingResult"},
        HandlerCase{"prefill_done_on_prefill_worker", Role::P, "PrefillDone", forward::Finish{"r"},
                    kPdFinish, "PrefillDone"},
        HandlerCase{"prefill_done", Role::Fused, "PrefillDone", forward::Finish{"r"}, kOk,
                    "Finished"},
        HandlerCase{"decoding_on_decode_worker", Role::D, "Decoding", forward::Finish{"r"}, kOk,
                    "Finished"},
        HandlerCase{"retracted", Role::Fused, "Retracted", forward::Finish{"r"}, kOk, "Finished"},
        HandlerCase{"finished", Role::Fused, "Finished", forward::Finish{"r"}, kOk, "Finished"}),
    [](const auto& info) { return std::string(info.param.name); });

// Abort ends each state shown here in Finished, including one already Finished. Retract is refused
// before prefill starts (Bootstrapping, Submitted) and takes any later state to Retracted. A
// repeated retract keeps Retracted, and a retract after Finished leaves it Finished.
INSTANTIATE_TEST_SUITE_P(
    AbortAndRetract, OutsideEventHandlers,
    ::testing::Values(HandlerCase{"abort_bootstrapping", Role::P, "Bootstrapping",
                                  forward::Abort{"r"}, kOk, "Finished"},
                      HandlerCase{"abort_remote_prefilling", Role::D, "RemotePrefilling",
                                  forward::Abort{"r"}, kOk, "Finished"},
                      HandlerCase{"abort_retracted", Role::Fused, "Retracted", forward::Abort{"r"},
                                  kOk, "Finished"},
                      HandlerCase{"abort_finished", Role::Fused, "Finished", forward::Abort{"r"},
                                  kOk, "Finished"},
                      HandlerCase{"retract_bootstrapping", Role::D, "Bootstrapping",
                                  forward::Retract{"r"}, Invalid("RetractEvent", "Bootstrapping"),
                                  "Bootstrapping"},
                      HandlerCase{"retract_submitted", Role::Fused, "Submitted",
                                  forward::Retract{"r"}, Invalid("RetractEvent", "Submitted"),
                                  "Submitted"},
                      HandlerCase{"retract_prefilling", Role::Fused, "Prefilling",
                                  forward::Retract{"r"}, kOk, "Retracted"},
                      HandlerCase{"retract_remote_prefilling_ignores_the_pin", Role::D,
                                  "RemotePrefilling", forward::Retract{"r"}, kOk, "Retracted"},
                      HandlerCase{"retract_awaiting_result", Role::P, "PrefillAwaitingResult",
                                  forward::Retract{"r"}, kOk, "Retracted"},
                      HandlerCase{"retract_decoding", Role::Fused, "Decoding",
                                  forward::Retract{"r"}, kOk, "Retracted"},
                      HandlerCase{"retract_retracted", Role::Fused, "Retracted",
                                  forward::Retract{"r"}, kOk, "Retracted"},
                      HandlerCase{"retract_finished", Role::Fused, "Finished",
                                  forward::Retract{"r"}, kOk, "Finished"}),
    [](const auto& info) { return std::string(info.param.name); });

// An UpdateReserveNumTokens for "r" asking for the given reserve.
forward::UpdateReserveNumTokens Reserve(int32_t tokens) { return {"r", tokens}; }

// A reserve of zero is accepted. The sign check comes before any state check: a negative reserve
// gives invalid_argument even on a Finished request that would otherwise accept the update.
INSTANTIATE_TEST_SUITE_P(
    UpdateReserve, OutsideEventHandlers,
    ::testing::Values(
        HandlerCase{"decoding", Role::Fused, "Decoding", Reserve(3), kOk, "Decoding"},
        HandlerCase{"zero_decoding", Role::Fused, "Decoding", Reserve(0), kOk, "Decoding"},
        HandlerCase{"finished", Role::Fused, "Finished", Reserve(3), kOk, "Finished"},
        HandlerCase{"prefill_done", Role::Fused, "PrefillDone", Reserve(3),
                    Invalid("UpdateReserveNumTokensEvent", "PrefillDone"), "PrefillDone"},
        HandlerCase{"submitted", Role::Fused, "Submitted", Reserve(3),
                    Invalid("UpdateReserveNumTokensEvent", "Submitted"), "Submitted"},
        HandlerCase{"negative_decoding", Role::Fused, "Decoding", Reserve(-1), kBadReserve,
                    "Decoding"},
        HandlerCase{"negative_finished", Role::Fused, "Finished", Reserve(-1), kBadReserve,
                    "Finished"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bootstrapped takes Bootstrapping to Submitted and is ignored once later. Failed finishes the
// request, and Succeeded finishes it only from PrefillDone or later. RemotePrefillDone moves
// RemotePrefilling to PrefillDone, but its token sign is checked only there: the late negative one
// in Decoding passes unchecked.
INSTANTIATE_TEST_SUITE_P(
    Disaggregation, OutsideEventHandlers,
    ::testing::Values(
        HandlerCase{"bootstrapped", Role::P, "Bootstrapping", pd::BootstrappedEvent{"r"}, kOk,
                    "Submitted"},
        HandlerCase{"bootstrapped_again", Role::P, "Submitted", pd::BootstrappedEvent{"r"}, kOk,
                    "Submitted"},
        HandlerCase{"bootstrapped_decoding", Role::D, "Decoding", pd::BootstrappedEvent{"r"}, kOk,
                    "Decoding"},
        HandlerCase{"failed_bootstrapping", Role::D, "Bootstrapping", pd::FailedEvent{"r"}, kOk,
                    "Finished"},
        HandlerCase{"failed_remote_prefilling", Role::D, "RemotePrefilling", pd::FailedEvent{"r"},
                    kOk, "Finished"},
        HandlerCase{"failed_finished", Role::D, "Finished", pd::FailedEvent{"r"}, kOk, "Finished"},
        HandlerCase{"succeeded_prefill_done", Role::P, "PrefillDone", pd::SucceededEvent{"r"}, kOk,
                    "Finished"},
        HandlerCase{"succeeded_decoding", Role::P, "Decoding", pd::SucceededEvent{"r"}, kOk,
                    "Finished"},
        HandlerCase{"succeeded_finished", Role::P, "Finished", pd::SucceededEvent{"r"}, kOk,
                    "Finished"},
        HandlerCase{"succeeded_awaiting_result", Role::P, "PrefillAwaitingResult",
                    pd::SucceededEvent{"r"},
                    "logic_error: PD SucceededEvent received in state PrefillAwaitingResult",
                    "PrefillAwaitingResult"},
        HandlerCase{"succeeded_submitted", Role::P, "Submitted", pd::SucceededEvent{"r"},
                    "logic_error: PD SucceededEvent received in state Submitted", "Submitted"},
        HandlerCase{"remote_done", Role::D, "RemotePrefilling", pd::RemotePrefillDoneEvent{"r", 5},
                    kOk, "PrefillDone"},
        HandlerCase{"remote_done_negative_token", Role::D, "RemotePrefilling",
                    pd::RemotePrefillDoneEvent{"r", -1},
                    "invalid_argument: PD RemotePrefillDoneEvent requires a non-negative "
                    "bootstrap token",
                    "RemotePrefilling"},
        HandlerCase{"remote_done_late_negative", Role::D, "Decoding",
                    pd::RemotePrefillDoneEvent{"r", -1}, kOk, "Decoding"},
        HandlerCase{"remote_done_repeated", Role::D, "PrefillDone",
                    pd::RemotePrefillDoneEvent{"r", 5}, kOk, "PrefillDone"},
        HandlerCase{"remote_done_finished", Role::D, "Finished", pd::RemotePrefillDoneEvent{"r", 5},
                    kOk, "Finished"},
        HandlerCase{"remote_done_submitted", Role::D, "Submitted",
                    pd::RemotePrefillDoneEvent{"r", 5},
                    "logic_error: PD RemotePrefillDoneEvent received before destination "
                    "admission; state=Submitted",
                    "Submitted"},
        HandlerCase{"remote_done_retracted", Role::D, "Retracted",
                    pd::RemotePrefillDoneEvent{"r", 5},
                    "logic_error: PD RemotePrefillDoneEvent received before destination "
                    "admission; state=Retracted",
                    "Retracted"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every event naming an unknown request or cache operation is skipped, even those whose values
// would be rejected on a known request, such as the reserve of -5 and token -1.
TEST(OutsideEvents, UnknownIdsAndOperationsAreIgnored) {
  Scheduler scheduler(SmallConfig());
  BringTo(scheduler, "r", "Decoding");
  ExecutionEvent event;
  for (ExecutionEvent::Event e : {ExecutionEvent::Event{forward::Abort{"nobody"}},
                                  {forward::ExtendResult{"nobody", {1}, {}}},
                                  {forward::Finish{"nobody"}},
                                  {forward::Retract{"nobody"}},
                                  {forward::UpdateReserveNumTokens{"nobody", -5}},
                                  {pd::BootstrappedEvent{"nobody"}},
                                  {pd::FailedEvent{"nobody"}},
                                  {pd::SucceededEvent{"nobody"}},
                                  {pd::RemotePrefillDoneEvent{"nobody", -1}},
                                  {cache::WriteBackDone{999}},
                                  {cache::LoadBackDone{999, false}},
                                  {forward::Finish{"r"}}}) {
    event.events.push_back(std::move(e));
  }
  // The final Finish for "r" reaching Finished proves no earlier event in the batch threw.
  scheduler.Advance(event);
  EXPECT_EQ(StateOf(scheduler, "r"), "Finished");
}

// Events run in order and an exception is not rolled back: a's result and retraction stay applied.
// Abort of "b" never runs because the negative reserve before it throws.
TEST(OutsideEvents, AnExceptionStopsTheAdvanceWithEarlierEventsApplied) {
  Scheduler scheduler(SmallConfig());
  BringTo(scheduler, "a", "Decoding");
  BringTo(scheduler, "b", "Decoding");
  ExecutionEvent event;
  event.events = {forward::ExtendResult{"a", {1}, {}}, forward::Retract{"a"},
                  forward::UpdateReserveNumTokens{"b", -1}, forward::Abort{"b"}};
  EXPECT_EQ(Outcome([&] { scheduler.Advance(event); }), kBadReserve);
  EXPECT_EQ(StateOf(scheduler, "a"), "Retracted");
  EXPECT_EQ(StateOf(scheduler, "b"), "Decoding");
}

TEST(OutsideEvents, TheAppliedCountNamesTheEventThatThrew) {
  Scheduler scheduler(SmallConfig());
  BringTo(scheduler, "a", "Decoding");
  BringTo(scheduler, "b", "Submitted");
  ExecutionEvent event;
  // Starts at 99 so the checks below show Advance overwrites the count rather than leaving it.
  std::size_t applied = 99;
  event.events = {forward::Abort{"nobody"}, forward::ExtendResult{"a", {1}, {}}};
  scheduler.Advance(event, applied);
  // Both events count, the ignored Abort of "nobody" included.
  EXPECT_EQ(applied, 2u);
  // An ignored event counts as applied: the refused one is the third.
  event.events = {forward::Abort{"nobody"}, forward::Retract{"a"}, forward::Finish{"b"},
                  forward::Abort{"b"}};
  EXPECT_EQ(Outcome([&] { scheduler.Advance(event, applied); }),
            Invalid("FinishEvent", "Submitted"));
  // Two events went through before the refused Finish of the Submitted "b", so the count equals
  // the index of the event that threw.
  EXPECT_EQ(applied, 2u);
  EXPECT_EQ(StateOf(scheduler, "a"), "Retracted");
  EXPECT_EQ(StateOf(scheduler, "b"), "Submitted");
}

TEST(OutsideEvents, ResultsAppendInOrderAndCountAgainstForwardsInFlight) {
  Scheduler scheduler(SmallConfig());
  BringTo(scheduler, "r", "Decoding");
  // A second decode step in flight before the first result arrived.
  scheduler.NextExecutionPlan();
  const Request& request = *scheduler.FindRequest("r");
  // The test rests on two forwards in flight; with fewer, the second result would hit the
  // no-forward error shown in the tables above.
  ASSERT_EQ(request.forwardResources("test").forwards_in_flight, 2);
  ExecutionEvent event;
  // Only the first result carries candidates; the second, empty list is what the check below
  // relies on.
  event.events = {forward::ExtendResult{"r", {41}, {3, 4}}, forward::ExtendResult{"r", {42}, {}}};
  scheduler.Advance(event);
  // Each landed result takes one forward off the in-flight count: 2, then 1, then 0.
  EXPECT_EQ(request.forwardResources("test").forwards_in_flight, 0);
  const std::vector<int32_t>& tokens = request.tokens.tokens;
  // The last two tokens follow the order of the events in the batch, not any other order.
  EXPECT_EQ(std::vector<int32_t>(tokens.end() - 2, tokens.end()), (std::vector<int32_t>{41, 42}));
  // An empty candidate list keeps the previous candidates.
  EXPECT_EQ(request.spec_candidate_ids, (std::vector<int32_t>{3, 4}));
}

// Results usually come in the order requests are held; one out of that order must still land on
// its own request, and so must the ones after it.
TEST(OutsideEvents, ResultsOutOfHeldOrderLandOnTheirOwnRequests) {
  Scheduler scheduler(SmallConfig());
  // The results arrive as a, c, b, which differs from the order a, b, c in which the requests are
  // brought in.
  const std::vector<std::pair<std::string, int32_t>> results = {{"a", 10}, {"c", 30}, {"b", 20}};
  for (const char* id : {"a", "b", "c"}) {
    BringTo(scheduler, id, "Decoding");
  }
  // Bringing the later requests in planned more decodes for the earlier ones.
  std::vector<int32_t> in_flight;
  ExecutionEvent event;
  for (const auto& [id, token] : results) {
    // Counts are read per request before Advance, because earlier requests had more decodes
    // planned while later ones were brought in.
    in_flight.push_back(scheduler.FindRequest(id)->forwardResources("test").forwards_in_flight);
    event.events.push_back(forward::ExtendResult{id, {token}, {}});
  }
  scheduler.Advance(event);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Request& request = *scheduler.FindRequest(results[i].first);
    EXPECT_EQ(request.tokens.tokens.back(), results[i].second) << results[i].first;
    // Each request loses exactly one forward in flight, so no result was credited to a neighbour.
    EXPECT_EQ(request.forwardResources("test").forwards_in_flight, in_flight[i] - 1)
        << results[i].first;
  }
}

TEST(OutsideEvents, CallerRetractTakesTheNextSequenceNumberWithoutReadmissionPreference) {
  Scheduler scheduler(SmallConfig());
  BringTo(scheduler, "a", "Decoding");
  scheduler.SubmitRequests({testing::Spec("b", 4)});
  // Refused by the state machine, yet the counter has moved on.
  EXPECT_NE(Outcome([&] { testing::Advance(scheduler, forward::Retract{"b"}); }), kOk);
  testing::Advance(scheduler, forward::Retract{"a"});
  const auto& retracted = std::get<fsm::Retracted>(scheduler.FindRequest("a")->state);
  EXPECT_EQ(retracted.retraction_seq, 2u);
  // A retraction the caller asks for does not mark the request for preferred readmission. A
  // request that reached Decoding reports that it had output.
  EXPECT_FALSE(retracted.prefer_readmission);
  EXPECT_TRUE(retracted.had_output);
}

}  // namespace
}  // namespace vantrel
