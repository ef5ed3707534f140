/*
 * Checks the pieces that forward-running request states are built from. Compile-time checks pin
 * that ForwardResources moves but never copies, and the layout of the RequestState variant. A
 * table of windows over a TokenContainer is traced through MakePrefillInfo. The other tests cover
 * a replay outside the computed prefix, the in-flight counter, resources giving back their pool
 * slot and pages on destruction, and the Decoding reserve check.
 */
#include "fsm/forward_states.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fsm/request_states.h"

namespace vantrel {
namespace {

// Page handles and the pool slot are never duplicated by a state change.
static_assert(!std::is_copy_constructible_v<fsm::ForwardResources>);
static_assert(std::is_nothrow_move_constructible_v<fsm::ForwardResources>);
static_assert(std::is_nothrow_move_constructible_v<fsm::RequestState>);
// The harness's kStateNames and Enter switch index states in this same order of nine.
static_assert(std::variant_size_v<fsm::RequestState> == 9);
static_assert(std::is_same_v<std::variant_alternative_t<6, fsm::RequestState>, fsm::Decoding>);

// Window {3, 2, 1} feeds 2 tokens from position 3 and replays 1 before it, so input runs from
// position 2 to 5. The prefix length is then 2 and the input length is 3. Each shifted entry is
// the next token, or -1 where the container has none.
struct PrefillInfoCase {
  const char* name;
  std::vector<int32_t> tokens;
  int32_t prefill_target;
  TokenContainer::Window window;
  std::vector<int32_t> input_ids;
  std::vector<int32_t> shifted;
  int32_t extend_prefix_len;
  int32_t input_length;
};

class MakePrefillInfoTest : public ::testing::TestWithParam<PrefillInfoCase> {};

TEST_P(MakePrefillInfoTest, FeedsReplayThenWindowWithShiftedTargets) {
  const PrefillInfoCase& c = GetParam();
  TokenContainer container{c.tokens, c.prefill_target};
  fsm::ForwardResources resources;
  resources.tokens = &container;

  // Replay {0, 4, 0} from "readmission_after_output" has no replay, so all 4 tokens are fed from
  // position 0.
  const PrefillInfo info = fsm::MakePrefillInfo(resources, c.window);

  EXPECT_EQ(std::vector<int32_t>(info.input_ids.begin(), info.input_ids.end()), c.input_ids);
  // An empty view's data pointer proves nothing, so the check is skipped when no tokens are fed.
  if (!info.input_ids.empty()) {
    // The ids must alias the container's storage at the prefix offset; for window {3, 2, 1} that
    // is tokens.data() + 2.
    EXPECT_EQ(info.input_ids.data(), container.tokens.data() + c.extend_prefix_len)
        << "a view, not a copy";
  }
  EXPECT_EQ(info.shifted_input_ids, c.shifted);
  EXPECT_EQ(info.extend_prefix_len, c.extend_prefix_len);
  EXPECT_EQ(info.input_length, c.input_length);
  // The window's third field passes straight through as the replay length.
  EXPECT_EQ(info.extend_replay_len, c.window.replay);
}

INSTANTIATE_TEST_SUITE_P(Cases, MakePrefillInfoTest,
                         ::testing::Values(PrefillInfoCase{"final_chunk_with_replay",
                                                           {10, 11, 12, 13, 14},
                                                           5,
                                                           {3, 2, 1},
                                                           {12, 13, 14},
                                                           {13, 14, -1},
                                                           2,
                                                           3},
                                           PrefillInfoCase{"target_beyond_window",
                                                           {10, 11, 12, 13, 14, 15},
                                                           6,
                                                           {3, 2, 1},
                                                           {12, 13, 14},
                                                           {13, 14, 15},
                                                           2,
                                                           3},
                                           PrefillInfoCase{"readmission_after_output",
                                                           {10, 11, 12, 13},
                                                           4,
                                                           {0, 4, 0},
                                                           {10, 11, 12, 13},
                                                           {11, 12, 13, -1},
                                                           0,
                                                           4},
                                           PrefillInfoCase{"replay_reaches_position_zero",
                                                           {10, 11, 12, 13},
                                                           4,
                                                           {2, 1, 2},
                                                           {10, 11, 12},
                                                           {11, 12, 13},
                                                           0,
                                                           3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MakePrefillInfo, ReplayMustLieInsideTheComputedPrefix) {
  TokenContainer container{{10, 11, 12, 13}, 4};
  fsm::ForwardResources resources;
  resources.tokens = &container;
  for (const TokenContainer::Window window :
       {TokenContainer::Window{2, 1, 3}, TokenContainer::Window{2, 1, -1}}) {
    EXPECT_EQ(test::Outcome([&] { (void)fsm::MakePrefillInfo(resources, window); }),
              "runtime_error: replay must re-feed computed prompt tokens")
        << "replay " << window.replay;
  }
}

// Each ResultLanded takes one from forwards_in_flight. At zero it throws logic_error and leaves
// the counter at 0 rather than going negative.
TEST(ForwardResources, ResultLandedCountsDownAndRefusesToGoBelowZero) {
  fsm::ForwardResources resources;
  resources.forwards_in_flight = 2;
  resources.ResultLanded();
  resources.ResultLanded();
  EXPECT_EQ(resources.forwards_in_flight, 0);
  EXPECT_EQ(test::Outcome([&] { resources.ResultLanded(); }),
            "logic_error: ForwardResources::ResultLanded: no forward operation in flight");
  EXPECT_EQ(resources.forwards_in_flight, 0);
}

TEST(ForwardResources, DestructionReturnsSlotAndPages) {
  // The harness must outlive the request and resources so the pool and block pool still exist when
  // the resources return to them.
  test::Harness h;
  {
    // The request is declared before the resources, so the resources are destroyed first while
    // their tokens pointer is still valid.
    Request request(test::Spec(8), test::kPageSize, Role::Fused);
    fsm::ForwardResources resources = h.Resources(request);
    EXPECT_EQ(h.HeldSlots(), 1);
    // With one full-attention group and one page per LCM block, the kTablePages pages show as that
    // many held blocks.
    EXPECT_EQ(h.HeldLcmBlocks(), test::kTablePages);
  }
  // Leaving the scope destroys the resources, which must give back both the slot and every page.
  EXPECT_EQ(h.HeldSlots(), 0);
  EXPECT_EQ(h.HeldLcmBlocks(), 0);
}

TEST(Decoding, ReserveMustNotBeNegative) {
  fsm::Decoding decoding;
  decoding.reserve_tokens = 3;
  // A non-negative reserve is returned as stored; -1 fails an assertion reported as runtime_error.
  EXPECT_EQ(decoding.ReserveNumTokensInNextScheduleEvent(), 3);
  decoding.reserve_tokens = -1;
  EXPECT_EQ(test::Outcome([&] { (void)decoding.ReserveNumTokensInNextScheduleEvent(); }),
            "runtime_error: Assertion failed");
}

}  // namespace
}  // namespace vantrel
