/*
 * Tests Request: construction by role, state names, the state-checked accessors, token counting
 * and cleanup on destruction. Most tests use test::Harness to drive a fresh Fused request into the
 * state at a given variant index. They then call a Request method and compare either its result or
 * the exact error text, which ends with the current state's name. States hold a pointer to the
 * request's token store, so the checks also confirm that the pointer targets the request itself.
 */
#include "scheduler/request.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fsm/request_states.h"

namespace vantrel {
namespace {

using test::Harness;

// States point at the request's tokens, so a request stays where it was made.
static_assert(!std::is_copy_constructible_v<Request>);
static_assert(!std::is_move_constructible_v<Request>);
static_assert(!std::is_move_assignable_v<Request>);

// One role and the state name a request built with that role must report right away.
struct RoleCase {
  const char* name;
  Role role;
  const char* state;
};

class RequestConstruction : public ::testing::TestWithParam<RoleCase> {};

// The id, tokens and output limit come from the spec; prompt length and prefill target both equal
// the token count, 3 here; retractions and speculative candidates start empty.
TEST_P(RequestConstruction, CopiesTheSpecAndStartsByRole) {
  const RoleCase& c = GetParam();
  const RequestSpec spec{"abc", {5, 6, 7}, 12};
  Request request(spec, 64, c.role);
  EXPECT_EQ(request.StateName(), c.state);
  EXPECT_EQ(request.request_id, "abc");
  EXPECT_EQ(request.tokens.tokens, spec.tokens);
  EXPECT_EQ(request.tokens.prefill_target, 3);
  EXPECT_EQ(request.prompt_length, 3);
  EXPECT_EQ(request.max_new_tokens, 12);
  EXPECT_EQ(request.num_retractions, 0);
  EXPECT_TRUE(request.spec_candidate_ids.empty());
  EXPECT_EQ(request.page_size, 64);
  std::visit(
      [&](const auto& state) {
        // The requires-expression tests at compile time whether the state type has a tokens
        // member; every starting state must, so the branch without it records a failure.
        if constexpr (requires { state.tokens; }) {
          EXPECT_EQ(state.tokens, &request.tokens);
          EXPECT_EQ(state.page_size, 64);
        } else {
          ADD_FAILURE() << "a waiting state points at the tokens";
        }
      },
      request.state);
}

// P and D requests start Bootstrapping, Fused ones Submitted; each case's name becomes the test
// name.
INSTANTIATE_TEST_SUITE_P(Roles, RequestConstruction,
                         ::testing::Values(RoleCase{"P", Role::P, "Bootstrapping"},
                                           RoleCase{"D", Role::D, "Bootstrapping"},
                                           RoleCase{"Fused", Role::Fused, "Submitted"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The index given to Enter is the variant index, so kStateNames must list the names in variant
// order.
TEST(RequestStateName, NamesEveryState) {
  for (std::size_t index = 0; index < std::size(test::kStateNames); ++index) {
    Harness h;
    Request request(test::Spec(8), test::kPageSize, Role::Fused);
    h.Enter(request, index);
    EXPECT_EQ(request.StateName(), test::kStateNames[index]);
  }
}

TEST(RequestStateName, FollowsRetractionAndAbort) {
  Harness h;
  Request request(test::Spec(8), test::kPageSize, Role::Fused);
  h.Enter(request, 6);
  // Retraction moves the request to Retracted, and an abort from there ends in Finished.
  request.Apply(fsm::RetractEvent{h.coordinator, 1, false, false});
  EXPECT_EQ(request.StateName(), "Retracted");
  EXPECT_TRUE(request.Is<fsm::Retracted>());
  request.Apply(fsm::AbortEvent{});
  EXPECT_EQ(request.StateName(), "Finished");
}

// Every accessor over all nine states: the states it serves, and the exact text elsewhere.
struct AccessorCase {
  // The accessor call, the variant indices where it must succeed, and the error text that comes
  // before the state name.
  const char* name;
  std::function<void(Request&)> call;
  std::set<std::size_t> accepted;
  std::string error_prefix;
};

class RequestAccessor : public ::testing::TestWithParam<AccessorCase> {};

// Without a caller text the error names the function that asked.
void AskWithoutAName(Request& request) { (void)request.forwardResources(); }
// The const overload names its caller the same way.
void AskWithoutANameConst(Request& request) { (void)std::as_const(request).forwardResources(); }

TEST_P(RequestAccessor, ServesItsStatesAndNamesTheStateOtherwise) {
  const AccessorCase& c = GetParam();
  // Each state is tried on a fresh request and harness, so one case cannot leave state behind for
  // the next.
  for (std::size_t index = 0; index < std::size(test::kStateNames); ++index) {
    Harness h;
    Request request(test::Spec(8), test::kPageSize, Role::Fused);
    h.Enter(request, index);
    const std::string expected = c.accepted.contains(index)
                                     ? "no exception"
                                     : "logic_error: " + c.error_prefix + test::kStateNames[index];
    EXPECT_EQ(test::Outcome([&] { c.call(request); }), expected);
    // A refused call still leaves the request in the state it was in.
    EXPECT_EQ(request.state.index(), index);
  }
}

// The five states holding forward resources, where every resource accessor must succeed.
const std::set<std::size_t> kForwardStates{2, 3, 4, 5, 6};

// With no caller text, the expected message shows the calling function with its
// anonymous-namespace qualifier after "Request::".
INSTANTIATE_TEST_SUITE_P(
    Accessors, RequestAccessor,
    ::testing::Values(
        AccessorCase{"BlockTablesRef", [](Request& r) { (void)r.BlockTablesRef(); }, kForwardStates,
                     "Request::BlockTablesRef: expected a forward state; got "},
        AccessorCase{"CacheProgressRef", [](Request& r) { (void)r.CacheProgressRef(); },
                     kForwardStates, "Request::CacheProgressRef: expected a forward state; got "},
        AccessorCase{"CacheProgress", [](Request& r) { (void)std::as_const(r).CacheProgress(); },
                     kForwardStates, "Request::CacheProgress: expected a forward state; got "},
        AccessorCase{"RequestPoolIndex", [](Request& r) { (void)r.RequestPoolIndex(); },
                     kForwardStates, "Request::RequestPoolIndex: expected a forward state; got "},
        AccessorCase{"forwardResources", [](Request& r) { (void)r.forwardResources("Caller"); },
                     kForwardStates, "Request::Caller: expected a forward state; got "},
        AccessorCase{"forwardResourcesConst",
                     [](Request& r) { (void)std::as_const(r).forwardResources("Caller"); },
                     kForwardStates, "Request::Caller: expected a forward state; got "},
        AccessorCase{"forwardResourcesOfCaller", AskWithoutAName, kForwardStates,
                     "Request::{anonymous}::AskWithoutAName: expected a forward state; got "},
        AccessorCase{"forwardResourcesOfCallerConst", AskWithoutANameConst, kForwardStates,
                     "Request::{anonymous}::AskWithoutANameConst: expected a forward state; got "},
        AccessorCase{"NumComputedTokens",
                     [](Request& r) { (void)r.NumComputedTokens(); },
                     {2, 5, 6},
                     "Request::NumComputedTokens: expected Prefilling, PrefillDone or Decoding; "
                     "got "},
        AccessorCase{"CurrentPrefillInfo",
                     [](Request& r) { (void)r.CurrentPrefillInfo(); },
                     {2, 3, 4, 5},
                     "Request::CurrentPrefillInfo: expected Prefilling, RemotePrefilling or "
                     "PrefillDone; got "},
        AccessorCase{"ReserveNumTokensInNextScheduleEvent",
                     [](Request& r) { (void)r.ReserveNumTokensInNextScheduleEvent(); },
                     {4, 5, 6},
                     "Request::ReserveNumTokensInNextScheduleEvent: expected PrefillDone or "
                     "Decoding; got "}),
    [](const auto& info) { return std::string(info.param.name); });

// Addresses are compared, so each accessor must hand back a reference into the PrefillDone state's
// own resources.
TEST(RequestAccessors, ReachTheCurrentStatesOwnResources) {
  Harness h;
  Request request(test::Spec(8), test::kPageSize, Role::Fused);
  h.Enter(request, 5);
  fsm::PrefillDone& done = std::get<fsm::PrefillDone>(request.state);
  EXPECT_EQ(&request.BlockTablesRef(), &done.resources.block_tables);
  EXPECT_EQ(&request.CacheProgressRef(), &done.resources.cache_progress);
  EXPECT_EQ(&std::as_const(request).CacheProgress(), &done.resources.cache_progress);
  EXPECT_EQ(&request.RequestPoolIndex(), &done.resources.pool_index);
  EXPECT_EQ(request.ReserveNumTokensInNextScheduleEvent(), 2);
  const PrefillInfo info = request.CurrentPrefillInfo();
  // The input length equals the eight-token spec, and the shifted ids end in -1.
  EXPECT_EQ(info.input_length, 8);
  EXPECT_EQ(info.shifted_input_ids.back(), -1);
}

// Prefilling counts the sum of the window's first two values (64 + 32 = 96), PrefillDone the same
// (64 + 36 = 100), and Decoding all tokens but the next input (10 - 1 = 9).
TEST(RequestNumComputedTokens, CountsTheWindowOrAllButTheNextInput) {
  Harness h;
  Request request(test::Spec(100), test::kPageSize, Role::Fused);
  request.state = fsm::Prefilling{h.Resources(request), {64, 32, 0}, 0};
  EXPECT_EQ(request.NumComputedTokens(), 96);
  request.state = fsm::PrefillDone{h.Resources(request), {64, 36, 0}, 0};
  EXPECT_EQ(request.NumComputedTokens(), 100);

  Request decoding(test::Spec(10), test::kPageSize, Role::Fused);
  decoding.state = fsm::Decoding{h.Resources(decoding), 0};
  EXPECT_EQ(decoding.NumComputedTokens(), 9);
}

// The Decoding state's second value is the reserve; -1 trips an assertion instead of being
// returned.
TEST(RequestReserve, DecodingRejectsANegativeReserve) {
  Harness h;
  Request request(test::Spec(8), test::kPageSize, Role::Fused);
  request.state = fsm::Decoding{h.Resources(request), -1};
  EXPECT_EQ(test::Outcome([&] { (void)request.ReserveNumTokensInNextScheduleEvent(); }),
            "runtime_error: Assertion failed");
}

// A request destroyed while in state 6 gives back its pool slot and every LCM block it held,
// without any event.
TEST(RequestLifetime, DestroyingARunningRequestReturnsSlotAndPages) {
  Harness h;
  {
    Request request(test::Spec(8), test::kPageSize, Role::Fused);
    h.Enter(request, 6);
    EXPECT_EQ(h.HeldSlots(), 1);
    EXPECT_EQ(h.HeldLcmBlocks(), test::kTablePages);
  }
  EXPECT_EQ(h.HeldSlots(), 0);
  EXPECT_EQ(h.HeldLcmBlocks(), 0);
}

}  // namespace
}  // namespace vantrel
