/*
 * Drives the request state machine through its scheduling, result and ending events and checks
 * where each event leads. A table of accepted and refused (state, event) pairs checks that refused
 * pairs throw logic_error and leave the state as it was. A request holds one pool slot and its
 * pages exactly while in a forward state. The test Harness supplies the pool, block tables and
 * cache coordinator, and its Enter puts a request straight into a state chosen by variant index.
 * The remaining suites check how first and later prefill chunks build the token window, where
 * result tokens are appended, and that leaving a forward state frees pages through the
 * coordinator.
 */
#include "fsm/forward_events.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/type_name.h"
#include "fsm/forward_states.h"
#include "fsm/request_states.h"
#include "scheduler/request.h"

namespace vantrel {
namespace {

using test::Harness;
using test::kStateNames;

// Refusal messages name events and states through TypeName, so its fully qualified output is
// pinned at compile time.
static_assert(detail::TypeName<fsm::Submitted>() == "vantrel::fsm::Submitted");
static_assert(detail::TypeName<fsm::FinishEvent>() == "vantrel::fsm::FinishEvent");
static_assert(detail::TypeName<int>() == "int");

// Indices of the alternatives of request.state, in variant order. IsForwardState depends on
// Prefilling through Decoding being contiguous.
constexpr std::size_t kBootstrapping = 0, kSubmitted = 1, kPrefilling = 2, kRemotePrefilling = 3,
                      kAwaiting = 4, kPrefillDone = 5, kDecoding = 6, kRetracted = 7, kFinished = 8;

bool IsForwardState(std::size_t index) { return index >= kPrefilling && index <= kDecoding; }

// The event carries freshly admitted tables from the harness and one page hash, "h0". With await
// set, a chunk that completes the prompt stops in PrefillAwaitingResult rather than PrefillDone.
fsm::SchedulePrefillFirstChunkEvent FirstChunk(Harness& h, int32_t chunk, bool await = false) {
  fsm::SchedulePrefillFirstChunkEvent event;
  event.chunk_tokens = chunk;
  event.reserve_tokens = 1;
  event.request_pool = &h.pool;
  event.coordinator = h.coordinator;
  event.block_tables = h.Tables();
  event.cache_progress.page_hashes = {"h0"};
  event.await_result = await;
  return event;
}

using Apply = std::function<void(Request&, Harness&)>;

template <typename Event>
Apply Send(Event event) {
  // The lambda holds its own copy of the event and is mutable, so it can move that copy into
  // Apply.
  return [event](Request& request, Harness&) mutable { request.Apply(std::move(event)); };
}

// The event with the harness's coordinator filled in.
template <typename Event>
Apply SendWithCoordinator(Event event) {
  // The coordinator is filled in at run time because the harness is built per test, after the case
  // table already exists.
  return [event](Request& request, Harness& h) mutable {
    event.coordinator = h.coordinator;
    request.Apply(std::move(event));
  };
}

struct TransitionCase {
  const char* name;
  std::size_t from;
  // Called once per test with a request already put into `from`.
  Apply apply;
  // The state reached; for a refused pair the state it must stay in.
  std::size_t to;
  // The error of a refused pair, as test::Outcome gives it; empty when accepted.
  std::string error;
};

class TransitionTable : public ::testing::TestWithParam<TransitionCase> {};

// A request holds a slot and its pages exactly while it is in a forward state, whatever the
// event did.
TEST_P(TransitionTable, ReachesTheStateAndHoldsResourcesOnlyInForwardStates) {
  const TransitionCase& c = GetParam();
  Harness h;
  Request request(test::Spec(8), test::kPageSize, Role::Fused);
  h.Enter(request, c.from);
  // The slot is only read in a forward state; -1 marks a start with no slot, which skips the slot
  // comparison below.
  const int32_t slot = IsForwardState(c.from) ? request.RequestPoolIndex().slot() : -1;

  // Outcome gives "no exception" or the exception's type and message, so accepted and refused
  // pairs share this single check.
  EXPECT_EQ(test::Outcome([&] { c.apply(request, h); }),
            c.error.empty() ? "no exception" : c.error);
  EXPECT_EQ(request.state.index(), c.to) << request.StateName();
  const bool forward = IsForwardState(c.to);
  // Both counts come from the harness: one slot and all kTablePages pages in a forward state, none
  // otherwise.
  EXPECT_EQ(h.HeldSlots(), forward ? 1 : 0);
  EXPECT_EQ(h.HeldLcmBlocks(), forward ? test::kTablePages : 0);
  if (forward) {
    const fsm::ForwardResources& resources = request.forwardResources("test");
    // The resources must point at the request's own token container, not at a copy.
    EXPECT_EQ(resources.tokens, &request.tokens);
    ASSERT_EQ(resources.block_tables.size(), h.NumGroups());
    EXPECT_EQ(resources.block_tables[0].blocks.size(), std::size_t{test::kTablePages});
    // Only a move between two forward states can be compared; a state entered fresh gets whatever
    // slot the pool hands out.
    if (slot != -1) {
      EXPECT_EQ(resources.pool_index.slot(), slot) << "the slot moves with the resources";
    }
  }
}

std::vector<TransitionCase> TransitionCases() {
  return {
      // Accepted pairs, each once.
      {"FirstChunk_Submitted", kSubmitted,
       [](Request& r, Harness& h) { r.Apply(FirstChunk(h, 4)); }, kPrefilling, ""},
      {"FirstChunk_Retracted", kRetracted,
       [](Request& r, Harness& h) { r.Apply(FirstChunk(h, 8, true)); }, kAwaiting, ""},
      {"SchedulePrefill_Prefilling", kPrefilling, Send(fsm::SchedulePrefillEvent{4, 1, false}),
       kPrefillDone, ""},
      {"ScheduleDecode_PrefillAwaitingResult", kAwaiting, Send(fsm::ScheduleDecodeEvent{1}),
       kDecoding, ""},
      {"ScheduleDecode_PrefillDone", kPrefillDone, Send(fsm::ScheduleDecodeEvent{1}), kDecoding,
       ""},
      {"ScheduleDecode_Decoding", kDecoding, Send(fsm::ScheduleDecodeEvent{1}), kDecoding, ""},
      {"ExtendResult_Prefilling", kPrefilling, Send(fsm::ExtendResultEvent{}), kPrefilling, ""},
      {"ExtendResult_RemotePrefilling", kRemotePrefilling, Send(fsm::ExtendResultEvent{{7}}),
       kRemotePrefilling, ""},
      {"ExtendResult_PrefillAwaitingResult", kAwaiting, Send(fsm::ExtendResultEvent{{7}}),
       kPrefillDone, ""},
      {"ExtendResult_PrefillDone", kPrefillDone, Send(fsm::ExtendResultEvent{{7}}), kPrefillDone,
       ""},
      {"ExtendResult_Decoding", kDecoding, Send(fsm::ExtendResultEvent{{7}}), kDecoding, ""},
      {"ExtendResult_Finished", kFinished, Send(fsm::ExtendResultEvent{{7}}), kFinished, ""},
      {"UpdateReserve_Decoding", kDecoding, Send(fsm::UpdateReserveNumTokensEvent{3}), kDecoding,
       ""},
      {"UpdateReserve_Finished", kFinished, Send(fsm::UpdateReserveNumTokensEvent{3}), kFinished,
       ""},
      {"Retract_Prefilling", kPrefilling,
       SendWithCoordinator(fsm::RetractEvent{nullptr, 1, true, false}), kRetracted, ""},
      {"Retract_RemotePrefilling", kRemotePrefilling,
       SendWithCoordinator(fsm::RetractEvent{nullptr, 1, true, false}), kRetracted, ""},
      {"Retract_PrefillAwaitingResult", kAwaiting,
       SendWithCoordinator(fsm::RetractEvent{nullptr, 1, true, false}), kRetracted, ""},
      {"Retract_PrefillDone", kPrefillDone,
       SendWithCoordinator(fsm::RetractEvent{nullptr, 1, true, false}), kRetracted, ""},
      {"Retract_Decoding", kDecoding,
       SendWithCoordinator(fsm::RetractEvent{nullptr, 1, true, false}), kRetracted, ""},
      // The states that hold no pages end without a coordinator.
      {"Abort_Bootstrapping", kBootstrapping, Send(fsm::AbortEvent{}), kFinished, ""},
      {"Abort_Submitted", kSubmitted, Send(fsm::AbortEvent{}), kFinished, ""},
      {"Abort_Prefilling", kPrefilling, SendWithCoordinator(fsm::AbortEvent{}), kFinished, ""},
      {"Abort_RemotePrefilling", kRemotePrefilling, SendWithCoordinator(fsm::AbortEvent{}),
       kFinished, ""},
      {"Abort_PrefillAwaitingResult", kAwaiting, SendWithCoordinator(fsm::AbortEvent{}), kFinished,
       ""},
      {"Abort_PrefillDone", kPrefillDone, SendWithCoordinator(fsm::AbortEvent{}), kFinished, ""},
      {"Abort_Decoding", kDecoding, SendWithCoordinator(fsm::AbortEvent{}), kFinished, ""},
      {"Abort_Retracted", kRetracted, Send(fsm::AbortEvent{}), kFinished, ""},
      {"Abort_Finished", kFinished, Send(fsm::AbortEvent{}), kFinished, ""},
      {"Finish_PrefillAwaitingResult", kAwaiting, SendWithCoordinator(fsm::FinishEvent{}),
       kFinished, ""},
      {"Finish_PrefillDone", kPrefillDone, SendWithCoordinator(fsm::FinishEvent{}), kFinished, ""},
      {"Finish_Decoding", kDecoding, SendWithCoordinator(fsm::FinishEvent{}), kFinished, ""},
      {"Finish_Retracted", kRetracted, Send(fsm::FinishEvent{}), kFinished, ""},
      {"Finish_Finished", kFinished, Send(fsm::FinishEvent{}), kFinished, ""},
      {"Bootstrapped_Bootstrapping", kBootstrapping, Send(fsm::BootstrappedEvent{}), kSubmitted,
       ""},
      {"RemotePrefillDone_RemotePrefilling", kRemotePrefilling,
       Send(fsm::RemotePrefillDoneEvent{7}), kPrefillDone, ""},

      // Refused pairs, one per event that refuses any, over every kind of state.
      {"Refused_FirstChunk_Prefilling", kPrefilling,
       [](Request& r, Harness& h) { r.Apply(FirstChunk(h, 4)); }, kPrefilling,
       "logic_error: FSM transition invalid: event=vantrel::fsm::SchedulePrefillFirstChunkEvent; "
       "state=vantrel::fsm::Prefilling"},
      {"Refused_SchedulePrefill_Submitted", kSubmitted,
       Send(fsm::SchedulePrefillEvent{4, 1, false}), kSubmitted,
       "logic_error: FSM transition invalid: event=vantrel::fsm::SchedulePrefillEvent; "
       "state=vantrel::fsm::Submitted"},
      {"Refused_ScheduleDecode_Retracted", kRetracted, Send(fsm::ScheduleDecodeEvent{1}),
       kRetracted,
       "logic_error: FSM transition invalid: event=vantrel::fsm::ScheduleDecodeEvent; "
       "state=vantrel::fsm::Retracted"},
      {"Refused_ExtendResult_Bootstrapping", kBootstrapping, Send(fsm::ExtendResultEvent{{7}}),
       kBootstrapping,
       "logic_error: FSM transition invalid: event=vantrel::fsm::ExtendResultEvent; "
       "state=vantrel::fsm::Bootstrapping"},
      {"Refused_UpdateReserve_PrefillDone", kPrefillDone, Send(fsm::UpdateReserveNumTokensEvent{3}),
       kPrefillDone,
       "logic_error: FSM transition invalid: event=vantrel::fsm::UpdateReserveNumTokensEvent; "
       "state=vantrel::fsm::PrefillDone"},
      {"Refused_Retract_Finished", kFinished,
       SendWithCoordinator(fsm::RetractEvent{nullptr, 1, true, false}), kFinished,
       "logic_error: FSM transition invalid: event=vantrel::fsm::RetractEvent; "
       "state=vantrel::fsm::Finished"},
      {"Refused_Finish_Prefilling", kPrefilling, SendWithCoordinator(fsm::FinishEvent{}),
       kPrefilling,
       "logic_error: FSM transition invalid: event=vantrel::fsm::FinishEvent; "
       "state=vantrel::fsm::Prefilling"},
      {"Refused_Bootstrapped_Submitted", kSubmitted, Send(fsm::BootstrappedEvent{}), kSubmitted,
       "logic_error: FSM transition invalid: event=vantrel::fsm::BootstrappedEvent; "
       "state=vantrel::fsm::Submitted"},
      {"Refused_RemotePrefillDone_Decoding", kDecoding, Send(fsm::RemotePrefillDoneEvent{7}),
       kDecoding,
       "logic_error: FSM transition invalid: event=vantrel::fsm::RemotePrefillDoneEvent; "
       "state=vantrel::fsm::Decoding"},
  };
}

// The test name suffix is the case's name.
INSTANTIATE_TEST_SUITE_P(Pairs, TransitionTable, ::testing::ValuesIn(TransitionCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Refusal has to happen before any field is touched; the expected window {0, 4}, reserve 2 and
// page hash are the values Enter set up.
TEST(TransitionRefusal, LeavesWindowReserveAndTokensAsTheyWere) {
  Harness h;
  Request request(test::Spec(8), test::kPageSize, Role::Fused);
  h.Enter(request, kPrefilling);
  EXPECT_NE(test::Outcome([&] { request.Apply(fsm::RemotePrefillDoneEvent{7}); }), "no exception");
  const auto& prefilling = std::get<fsm::Prefilling>(request.state);
  EXPECT_EQ(prefilling.window.start, 0);
  EXPECT_EQ(prefilling.window.length, 4);
  EXPECT_EQ(prefilling.reserve_tokens, 2);
  EXPECT_EQ(prefilling.resources.cache_progress.page_hashes, std::vector<std::string>{"h0"});
  EXPECT_EQ(request.tokens.tokens.size(), 8u);
  EXPECT_EQ(request.tokens.prefill_target, 8);
}

// A forward state left without a coordinator to free its tables through keeps everything.
struct MissingCoordinatorCase {
  std::string name;
  std::size_t from;
  Apply apply;
  std::string error;
};

class MissingCoordinator : public ::testing::TestWithParam<MissingCoordinatorCase> {};

TEST_P(MissingCoordinator, FailsBeforeTouchingTheRequest) {
  const MissingCoordinatorCase& c = GetParam();
  Harness h;
  Request request(test::Spec(8), test::kPageSize, Role::Fused);
  h.Enter(request, c.from);
  // Two extra tokens make a reset visible: a retract would move prefill_target from 8 up to the
  // new length of 10.
  request.tokens.Extend(std::vector<int32_t>{1, 2});
  const int32_t slot = request.RequestPoolIndex().slot();
  // This copy of the first page's reference lets the test count references after the failed event.
  const CacheBlockRef page = request.BlockTablesRef()[0].blocks[0];

  EXPECT_EQ(test::Outcome([&] { c.apply(request, h); }), "runtime_error: " + c.error);

  EXPECT_EQ(request.state.index(), c.from) << request.StateName();
  EXPECT_EQ(request.tokens.prefill_target, 8);
  EXPECT_EQ(request.RequestPoolIndex().slot(), slot);
  EXPECT_EQ(request.BlockTablesRef()[0].blocks.size(), std::size_t{test::kTablePages});
  EXPECT_EQ(request.BlockTablesRef()[0].reserved_tokens, 3);
  // Two references means the local copy plus the table's own: the failed event released nothing.
  EXPECT_EQ(page.use_count(), 2u);
  EXPECT_EQ(h.HeldLcmBlocks(), test::kTablePages);
}

// Retract and Abort are built for every forward state. Finish is built only from
// PrefillAwaitingResult onward, since the table above refuses it in Prefilling.
std::vector<MissingCoordinatorCase> MissingCoordinatorCases() {
  std::vector<MissingCoordinatorCase> cases;
  for (std::size_t from = kPrefilling; from <= kDecoding; ++from) {
    const std::string state = kStateNames[from];
    cases.push_back({"Retract_" + state, from, Send(fsm::RetractEvent{nullptr, 1, true, true}),
                     "RetractEvent requires a cache coordinator"});
    cases.push_back({"Abort_" + state, from, Send(fsm::AbortEvent{}),
                     "AbortEvent requires a cache coordinator"});
    // kAwaiting through kDecoding are the forward states where Finish is accepted.
    if (from >= kAwaiting) {
      cases.push_back({"Finish_" + state, from, Send(fsm::FinishEvent{}),
                       "FinishEvent requires a cache coordinator"});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ForwardStates, MissingCoordinator,
                         ::testing::ValuesIn(MissingCoordinatorCases()),
                         [](const auto& info) { return info.param.name; });

// First chunk -----------------------------------------------------------------------------

// A full-attention group plus a replayable sliding-window group, so the coordinator's replay
// window is `window`.
std::vector<CacheGroupSpec> WithReplayWindow(int32_t window) {
  return {testing::FullSpec(test::kPageSize),
          testing::SlidingSpec(test::kPageSize, window, /*replayable=*/true)};
}
constexpr int32_t kReplayHarnessBlocks = 8;

struct FirstChunkCase {
  // Fields give the request's setup and the event's inputs, then the expected state and window as
  // {start, length, replay}.
  const char* name;
  bool from_retracted;
  int32_t prompt;
  int32_t hit;
  int32_t chunk;
  // Passed straight into the event; in these cases 1 leads to RemotePrefilling and never replays.
  int32_t mode;
  // 0: a coordinator without replayable groups.
  int32_t replay_window;
  bool await;
  std::size_t state;
  TokenContainer::Window window;
};

class FirstChunkOutcome : public ::testing::TestWithParam<FirstChunkCase> {};

TEST_P(FirstChunkOutcome, BuildsWindowAndMovesAdmittedResourcesIn) {
  const FirstChunkCase& c = GetParam();
  // A zero replay window keeps the default harness; otherwise the harness gets the replayable
  // sliding group and kReplayHarnessBlocks blocks.
  Harness h = c.replay_window == 0
                  ? Harness()
                  : Harness(WithReplayWindow(c.replay_window), kReplayHarnessBlocks);
  Request request(test::Spec(c.prompt), test::kPageSize, Role::Fused);
  // Going through Retracted first makes this a readmission, taken from a state that also holds no
  // slot.
  if (c.from_retracted) {
    h.Enter(request, kRetracted);
  }
  fsm::SchedulePrefillFirstChunkEvent event = FirstChunk(h, c.chunk, c.await);
  event.hit_tokens = c.hit;
  event.mode = c.mode;
  // Nine differs from FirstChunk's 1 and from Enter's 2, so the check shows the state takes the
  // event's reserve.
  event.reserve_tokens = 9;
  // The page's location is noted before the move, to prove the very same page ended up in the
  // state.
  const CacheBlockLocation first_page = event.block_tables[0].blocks[0]->location();

  request.Apply(std::move(event));

  ASSERT_EQ(request.state.index(), c.state) << request.StateName();
  std::visit(
      [&](const auto& state) {
        // Only states that have a window can satisfy the case, so a state without one fails the
        // test instead of passing silently.
        if constexpr (requires { state.window; }) {
          EXPECT_EQ(state.window.start, c.window.start);
          EXPECT_EQ(state.window.length, c.window.length);
          EXPECT_EQ(state.window.replay, c.window.replay);
          EXPECT_EQ(state.reserve_tokens, 9);
          const fsm::ForwardResources& resources = state.resources;
          EXPECT_EQ(resources.tokens, &request.tokens);
          EXPECT_EQ(resources.page_size, test::kPageSize);
          // Slot 1 is the first slot the fresh pool hands out.
          EXPECT_EQ(resources.pool_index.slot(), 1);
          EXPECT_EQ(resources.forwards_in_flight, 0);
          EXPECT_EQ(resources.cache_progress.page_hashes, std::vector<std::string>{"h0"});
          ASSERT_EQ(resources.block_tables.size(), h.NumGroups());
          EXPECT_EQ(resources.block_tables[0].reserved_tokens, 3);
          const CacheBlockRef& page = resources.block_tables[0].blocks[0];
          EXPECT_EQ(page->location(), first_page);
          // A count of 1 shows the state holds the only reference; a copy would leave the event
          // holding a second one.
          EXPECT_EQ(page.use_count(), 1u) << "tables are moved, not copied";
        } else {
          ADD_FAILURE() << "not a window state";
        }
      },
      request.state);
}

// Worked cases, for a 10-token prompt: chunk 4 gives {0, 4, 0} and stays Prefilling, while chunk
// 10 completes it. With await set, the completed prompt goes to PrefillAwaitingResult. For a
// 100-token prompt with hit 64, chunk 36 and replay window 32, the window is {64, 36, 32} and
// PrefillDone follows, since 64 + 36 = 100. A hit of 16 caps the replay at 16, and mode 1 gives
// replay 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstChunkOutcome,
    ::testing::Values(
        FirstChunkCase{"partial", false, 10, 0, 4, 0, 0, false, kPrefilling, {0, 4, 0}},
        FirstChunkCase{"whole_prompt", false, 10, 0, 10, 0, 0, false, kPrefillDone, {0, 10, 0}},
        FirstChunkCase{
            "whole_prompt_awaits_in_role_p", false, 10, 0, 10, 0, 0, true, kAwaiting, {0, 10, 0}},
        FirstChunkCase{
            "partial_ignores_await", false, 10, 0, 4, 0, 0, true, kPrefilling, {0, 4, 0}},
        FirstChunkCase{
            "hit_replays_the_window", false, 100, 64, 36, 0, 32, false, kPrefillDone, {64, 36, 32}},
        FirstChunkCase{
            "hit_shorter_than_window", false, 100, 16, 8, 0, 32, false, kPrefilling, {16, 8, 16}},
        FirstChunkCase{"remote_never_replays",
                       false,
                       100,
                       64,
                       36,
                       1,
                       32,
                       false,
                       kRemotePrefilling,
                       {64, 36, 0}},
        FirstChunkCase{
            "remote_partial", false, 100, 0, 4, 1, 0, false, kRemotePrefilling, {0, 4, 0}},
        FirstChunkCase{"readmission", true, 10, 4, 6, 0, 0, false, kPrefillDone, {4, 6, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// With hit 64 and window 32, the input starts at 64 − 32 = 32, which is the prefix length. Its
// length is the 20-token chunk plus the 32 replayed tokens, 52.
TEST(FirstChunk, ReplayedInputStartsBeforeTheHit) {
  Harness h(WithReplayWindow(32), kReplayHarnessBlocks);
  Request request(test::Spec(100), test::kPageSize, Role::Fused);
  fsm::SchedulePrefillFirstChunkEvent event = FirstChunk(h, 20);
  event.hit_tokens = 64;
  request.Apply(std::move(event));
  const PrefillInfo info = request.CurrentPrefillInfo();
  EXPECT_EQ(info.extend_prefix_len, 32);
  EXPECT_EQ(info.input_length, 20 + 32);
  EXPECT_EQ(info.extend_replay_len, 32);
  EXPECT_EQ(info.input_ids.front(), 100 + 32);
}

// The host-to-device copies stay with the event for the operation builder to read afterwards.
TEST(FirstChunk, LeavesTheTransfersInTheEvent) {
  // Apply binds the event by reference, so it stays readable afterwards even after the std::move.
  Harness h;
  Request request(test::Spec(10), test::kPageSize, Role::Fused);
  fsm::SchedulePrefillFirstChunkEvent event = FirstChunk(h, 4);
  BlockTransfer transfer;
  transfer.device = event.block_tables[0].blocks[1];
  event.transfers.push_back(std::move(transfer));

  // Apply binds the event by reference: the operator moves only what the new state takes.
  request.Apply(std::move(event));

  ASSERT_TRUE(request.Is<fsm::Prefilling>());
  ASSERT_EQ(event.transfers.size(), 1u);
  const CacheBlockRef& destination = request.BlockTablesRef()[0].blocks[1];
  // Both refer to the same page object, and the two references counted are the transfer's and the
  // table's.
  EXPECT_EQ(&*event.transfers[0].device, &*destination);
  EXPECT_EQ(destination.use_count(), 2u);
}

// Each case spoils the event or the pool before Apply and names the exact error that must result.
struct FirstChunkFailureCase {
  const char* name;
  std::function<void(fsm::SchedulePrefillFirstChunkEvent&, std::vector<ReqPoolIndex>&, Harness&)>
      spoil;
  std::string error;
};

class FirstChunkFailure : public ::testing::TestWithParam<FirstChunkFailureCase> {};

TEST_P(FirstChunkFailure, ChangesNothing) {
  const FirstChunkFailureCase& c = GetParam();
  Harness h;
  // Slots taken by a spoil are held here, so the pool stays exhausted while Apply runs.
  std::vector<ReqPoolIndex> held;
  Request request(test::Spec(10), test::kPageSize, Role::Fused);
  fsm::SchedulePrefillFirstChunkEvent event = FirstChunk(h, 4);
  c.spoil(event, held, h);
  // Counted after the spoil, so the check below compares against the pool state Apply actually
  // saw.
  const int32_t free_slots = h.pool.AvailableSlots();
  const std::size_t tables = event.block_tables.size();

  EXPECT_EQ(test::Outcome([&] { request.Apply(std::move(event)); }), c.error);
  EXPECT_TRUE(request.Is<fsm::Submitted>());
  EXPECT_EQ(h.pool.AvailableSlots(), free_slots);
  // The event still owns what it brought, so the caller can give it back.
  EXPECT_EQ(event.block_tables.size(), tables);
  if (!held.empty()) {
    // The test needs these slots back: once they are cleared, the Allocate below must still get
    // slot 1.
    held.clear();
  }
  // The free queue kept its order: the next slot handed out is still the first one.
  EXPECT_EQ(h.pool.Allocate().slot(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstChunkFailure,
    ::testing::Values(
        FirstChunkFailureCase{
            "no_coordinator", [](auto& event, auto&, Harness&) { event.coordinator = nullptr; },
            "runtime_error: SchedulePrefillFirstChunkEvent requires a cache coordinator"},
        FirstChunkFailureCase{"no_coordinator_reported_before_the_tables",
                              [](auto& event, auto&, Harness&) {
                                // With both spoiled, the coordinator error must win, so the
                                // coordinator is checked before the tables.
                                event.coordinator = nullptr;
                                event.block_tables.clear();
                              },
                              "runtime_error: SchedulePrefillFirstChunkEvent requires a cache "
                              "coordinator"},
        FirstChunkFailureCase{
            "no_tables", [](auto& event, auto&, Harness&) { event.block_tables.clear(); },
            "runtime_error: SchedulePrefillFirstChunkEvent requires one admitted table per cache "
            "group"},
        FirstChunkFailureCase{
            "extra_table",
            [](auto& event, auto&, Harness& h) {
              // A table from a second Tables call leaves one more table than there are cache
              // groups.
              event.block_tables.push_back(std::move(h.Tables(1)[0]));
            },
            "runtime_error: SchedulePrefillFirstChunkEvent requires one admitted table per cache "
            "group"},
        FirstChunkFailureCase{"negative_hit",
                              [](auto& event, auto&, Harness&) { event.hit_tokens = -1; },
                              "runtime_error: hit tokens must be non-negative"},
        FirstChunkFailureCase{
            "pool_exhausted",
            [](auto&, std::vector<ReqPoolIndex>& held, Harness& h) {
              // Takes all kPoolSlots slots, which the message reports as capacity=4.
              for (int32_t i = 0; i < test::kPoolSlots; ++i) {
                held.push_back(h.pool.Allocate());
              }
            },
            "runtime_error: ReqPoolAllocator::Allocate: no request pool slots available; "
            "capacity=4"}),
    [](const auto& info) { return std::string(info.param.name); });

// Later chunks ----------------------------------------------------------------------------

struct NextChunkCase {
  const char* name;
  TokenContainer::Window from;
  int32_t chunk;
  bool await;
  std::size_t state;
  TokenContainer::Window window;
};

class NextChunk : public ::testing::TestWithParam<NextChunkCase> {};

TEST_P(NextChunk, StartsWhereThePreviousChunkEnded) {
  const NextChunkCase& c = GetParam();
  Harness h;
  Request request(test::Spec(10), test::kPageSize, Role::Fused);
  // Prefilling is built directly with reserve 2, so the window the test begins from can be chosen
  // freely.
  request.state = fsm::Prefilling{h.Resources(request), c.from, 2};

  request.Apply(fsm::SchedulePrefillEvent{c.chunk, 5, c.await});

  ASSERT_EQ(request.state.index(), c.state) << request.StateName();
  std::visit(
      [&](const auto& state) {
        if constexpr (requires { state.window; }) {
          EXPECT_EQ(state.window.start, c.window.start);
          EXPECT_EQ(state.window.length, c.window.length);
          EXPECT_EQ(state.window.replay, c.window.replay);
          EXPECT_EQ(state.reserve_tokens, 5);
          EXPECT_EQ(state.resources.pool_index.slot(), 1);
        }
      },
      request.state);
}

// From {0, 4, 0} on a 10-token prompt, chunk 6 reaches 10 and completes, while chunk 5 stops at 9.
// From {4, 2, 3}, the next window starts at 6 and has no replay.
INSTANTIATE_TEST_SUITE_P(
    Cases, NextChunk,
    ::testing::Values(
        NextChunkCase{"completes_prompt", {0, 4, 0}, 6, false, kPrefillDone, {4, 6, 0}},
        NextChunkCase{"stays_short_of_prompt", {0, 4, 0}, 5, false, kPrefilling, {4, 5, 0}},
        NextChunkCase{"completes_prompt_in_role_p", {0, 4, 0}, 6, true, kAwaiting, {4, 6, 0}},
        NextChunkCase{"drops_the_replay", {4, 2, 3}, 4, false, kPrefillDone, {6, 4, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Forward results and later events --------------------------------------------------------

TEST(ForwardResult, PrefillingRejectsTokensAndKeepsItsState) {
  Harness h;
  Request request(test::Spec(8), test::kPageSize, Role::Fused);
  h.Enter(request, kPrefilling);
  // The pair itself is accepted: only a result that carries tokens is rejected, and it is rejected
  // as runtime_error, not logic_error.
  EXPECT_EQ(test::Outcome([&] { request.Apply(fsm::ExtendResultEvent{{7}}); }),
            "runtime_error: ExtendResultEvent: an intermediate prefill chunk produces no tokens");
  EXPECT_TRUE(request.Is<fsm::Prefilling>());
  EXPECT_EQ(request.tokens.tokens.size(), 8u);
  EXPECT_EQ(h.HeldSlots(), 1);
}

struct ResultCase {
  const char* name;
  std::size_t from;
  std::vector<int32_t> tokens;
  std::size_t to;
  std::vector<int32_t> appended;
};

class ForwardResultTokens : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ForwardResultTokens, AppendsOnlyWhereTheModelProducedThem) {
  const ResultCase& c = GetParam();
  Harness h;
  Request request(test::Spec(8), test::kPageSize, Role::Fused);
  h.Enter(request, c.from);
  request.Apply(fsm::ExtendResultEvent{c.tokens});
  EXPECT_EQ(request.state.index(), c.to) << request.StateName();
  // Everything past the 8 prompt tokens was appended by the event.
  const std::vector<int32_t> tail(request.tokens.tokens.begin() + 8, request.tokens.tokens.end());
  EXPECT_EQ(tail, c.appended);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardResultTokens,
    ::testing::Values(
        ResultCase{"awaiting_empty_stays", kAwaiting, {}, kAwaiting, {}},
        ResultCase{"awaiting_token_completes", kAwaiting, {7}, kPrefillDone, {7}},
        ResultCase{"remote_ignores_tokens", kRemotePrefilling, {7, 8}, kRemotePrefilling, {}},
        ResultCase{"prefill_done_appends", kPrefillDone, {7, 8}, kPrefillDone, {7, 8}},
        ResultCase{"decoding_appends", kDecoding, {7}, kDecoding, {7}},
        ResultCase{"finished_ignores_tokens", kFinished, {7}, kFinished, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ForwardResult, AwaitedTokenKeepsWindowAndReserve) {
  Harness h;
  Request request(test::Spec(8), test::kPageSize, Role::Fused);
  h.Enter(request, kAwaiting);
  request.Apply(fsm::ExtendResultEvent{{7}});
  const auto& done = std::get<fsm::PrefillDone>(request.state);
  EXPECT_EQ(done.window.start, 0);
  // Window {0, 8} and reserve 2 are those Enter gave PrefillAwaitingResult; they are carried over
  // unchanged.
  EXPECT_EQ(done.window.length, 8);
  EXPECT_EQ(done.reserve_tokens, 2);
}

TEST(RemotePrefillDone, AppendsTheBootstrapTokenAndKeepsWindowAndReserve) {
  Harness h;
  Request request(test::Spec(8), test::kPageSize, Role::D);
  h.Enter(request, kRemotePrefilling);
  request.Apply(fsm::RemotePrefillDoneEvent{42});
  const auto& done = std::get<fsm::PrefillDone>(request.state);
  // The token from the event is appended after the 8 prompt tokens, which gives 9.
  EXPECT_EQ(request.tokens.tokens.back(), 42);
  EXPECT_EQ(request.tokens.tokens.size(), 9u);
  EXPECT_EQ(done.window.length, 8);
  EXPECT_EQ(done.reserve_tokens, 2);
  EXPECT_EQ(done.resources.pool_index.slot(), 1);
}

TEST(Reserve, DecodeAndReserveUpdateTakeTheEventsReserve) {
  Harness h;
  Request request(test::Spec(8), test::kPageSize, Role::Fused);
  h.Enter(request, kPrefillDone);
  request.Apply(fsm::ScheduleDecodeEvent{6});
  EXPECT_EQ(std::get<fsm::Decoding>(request.state).reserve_tokens, 6);
  // A negative reserve is stored as it is, with no check on the value.
  request.Apply(fsm::UpdateReserveNumTokensEvent{-1});
  EXPECT_EQ(std::get<fsm::Decoding>(request.state).reserve_tokens, -1);
  EXPECT_EQ(request.RequestPoolIndex().slot(), 1);
}

// Leaving the forward states --------------------------------------------------------------

TEST(Retract, ResetsPrefillTargetAndKeepsTheEventsFlags) {
  Harness h;
  Request request(test::Spec(8), test::kPageSize, Role::Fused);
  h.Enter(request, kDecoding);
  request.tokens.Extend(std::vector<int32_t>{1, 2, 3, 4});

  request.Apply(fsm::RetractEvent{h.coordinator, 7, true, true});

  const auto& retracted = std::get<fsm::Retracted>(request.state);
  EXPECT_EQ(retracted.tokens, &request.tokens);
  EXPECT_EQ(retracted.page_size, test::kPageSize);
  EXPECT_EQ(retracted.retraction_seq, 7u);
  EXPECT_TRUE(retracted.prefer_readmission);
  EXPECT_TRUE(retracted.had_output);
  // The target becomes the whole token count: 8 prompt tokens plus 4 extended ones gives 12.
  EXPECT_EQ(request.tokens.prefill_target, 12);
  EXPECT_EQ(h.HeldSlots(), 0);
  EXPECT_EQ(h.HeldLcmBlocks(), 0);
}

// Leaving through the coordinator frees every group's table from its last page to its first, so
// freed LCM blocks queue in that order; merely dropping the tables would queue them first to
// last.
struct LeaveCase {
  const char* name;
  Apply apply;
  std::size_t to;
};

class LeaveForwardState : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(LeaveForwardState, FreesEveryGroupsPagesLastToFirst) {
  const LeaveCase& c = GetParam();
  // Two full-attention groups and 7 blocks; Resources with 3 gives each group's table three pages.
  Harness h({testing::FullSpec(test::kPageSize), testing::FullSpec(test::kPageSize)}, 7);
  Request request(test::Spec(8), test::kPageSize, Role::Fused);
  request.state = fsm::Decoding{h.Resources(request, 3), 0};
  // Only block 7 is free before the request leaves.
  ASSERT_EQ(h.blocks.freeParentQueue(), (std::deque<int32_t>{7}));

  c.apply(request, h);

  EXPECT_EQ(request.state.index(), c.to) << request.StateName();
  EXPECT_EQ(h.HeldSlots(), 0);
  // The expected queue is group 0's pages freed 3, 2, 1, then group 1's freed 6, 5, 4, all after
  // the 7 that was already free.
  EXPECT_EQ(h.blocks.freeParentQueue(), (std::deque<int32_t>{7, 3, 2, 1, 6, 5, 4}));
}

INSTANTIATE_TEST_SUITE_P(
    Events, LeaveForwardState,
    ::testing::Values(LeaveCase{"Retract",
                                SendWithCoordinator(fsm::RetractEvent{nullptr, 1, false, false}),
                                kRetracted},
                      LeaveCase{"Abort", SendWithCoordinator(fsm::AbortEvent{}), kFinished},
                      LeaveCase{"Finish", SendWithCoordinator(fsm::FinishEvent{}), kFinished}),
    [](const auto& info) { return std::string(info.param.name); });

// Shared pages outlive the request's tables: only its own references go.
TEST(Finish, DropsOnlyTheRequestsReferences) {
  Harness h;
  Request request(test::Spec(8), test::kPageSize, Role::Fused);
  h.Enter(request, kDecoding);
  // This copy stands in for another holder of the page, so there are two references before Finish.
  const CacheBlockRef cached = request.BlockTablesRef()[0].blocks[0];
  ASSERT_EQ(cached.use_count(), 2u);
  request.Apply(fsm::FinishEvent{h.coordinator});
  EXPECT_EQ(cached.use_count(), 1u);
  // The page kept alive by the local copy is the one block still held.
  EXPECT_EQ(h.HeldLcmBlocks(), 1);
}

// A role-P life: prompt in two chunks, its first token awaited, then ended by the caller.
TEST(Lifecycle, RolePKeepsOneSlotFromFirstChunkToFinish) {
  Harness h;
  // Role P starts in Bootstrapping, and BootstrappedEvent moves it to Submitted.
  Request request(test::Spec(10), test::kPageSize, Role::P);
  ASSERT_TRUE(request.Is<fsm::Bootstrapping>());
  request.Apply(fsm::BootstrappedEvent{});
  // A 4-token chunk of a 10-token prompt stays in Prefilling, even with await set.
  request.Apply(FirstChunk(h, 4, true));
  ASSERT_TRUE(request.Is<fsm::Prefilling>());
  const int32_t slot = request.RequestPoolIndex().slot();
  // The second chunk of 6 completes the prompt, so await sends it to PrefillAwaitingResult.
  request.Apply(fsm::SchedulePrefillEvent{6, 0, true});
  ASSERT_TRUE(request.Is<fsm::PrefillAwaitingResult>());
  // A result with no tokens leaves the request waiting; only a result that carries a token
  // completes the prefill.
  request.Apply(fsm::ExtendResultEvent{});
  ASSERT_TRUE(request.Is<fsm::PrefillAwaitingResult>());
  request.Apply(fsm::ExtendResultEvent{{55}});
  ASSERT_TRUE(request.Is<fsm::PrefillDone>());
  EXPECT_EQ(request.tokens.tokens.back(), 55);
  EXPECT_EQ(request.RequestPoolIndex().slot(), slot);
  EXPECT_EQ(h.HeldSlots(), 1);
  request.Apply(fsm::FinishEvent{h.coordinator});
  EXPECT_TRUE(request.Is<fsm::Finished>());
  EXPECT_EQ(h.HeldSlots(), 0);
  EXPECT_EQ(h.HeldLcmBlocks(), 0);
}

}  // namespace
}  // namespace vantrel
