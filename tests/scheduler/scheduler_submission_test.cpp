/*
 * Checks the validation in Scheduler::SubmitRequests by capturing thrown error text with Outcome
 * and comparing it to the expected message, where "no exception" means the batch was accepted. The
 * parameterized cases start from a scheduler that already holds a request "known" and submit one
 * batch per case, covering empty prompts, duplicate ids, negative max_new_tokens and the cache
 * capacity limit in each role. The plain tests cover a token limit past the int32 range, the
 * accepted-count out-parameter, and the order and first state of accepted requests.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "scheduler/scheduler_test_support.h"
#include "test_support/error_text.h"

namespace vantrel {
namespace {

using testing::Outcome;
using testing::SmallConfig;
using testing::Spec;

// Each case holds a name, which becomes the test's suffix, the scheduler role, the batch to
// submit, and the expected Outcome text.
struct SubmissionCase {
  const char* name;
  Role role;
  std::vector<RequestSpec> specs;
  const char* outcome;
};

class SubmissionChecks : public ::testing::TestWithParam<SubmissionCase> {};

// With 256 tokens of capacity, Fused accepts 200 + 56 = 256 but refuses 200 + 57 and 256 + 1, and
// D refuses a 256-token prompt even with 0 new tokens. P accepts a 256-token prompt with 100000
// new tokens, so the P limit counts only the prompt.
TEST_P(SubmissionChecks, RejectTheWholeBatchAtTheFirstFailingCheck) {
  const SubmissionCase& c = GetParam();
  Scheduler scheduler(SmallConfig(c.role));
  // A request is already present, so a batch repeating its id fails the cross-batch duplicate
  // check.
  scheduler.SubmitRequests({Spec("known", 4)});
  EXPECT_EQ(Outcome([&] { scheduler.SubmitRequests(c.specs); }), c.outcome);
  // Nothing of a refused batch is added, not even the specs that passed.
  if (std::string(c.outcome) != "no exception") {
    // A count of 1 means only "known" remains after a refused batch.
    EXPECT_EQ(scheduler.Requests().size(), 1u);
  }
}

// The device holds 64 LCM blocks of 4 tokens: the largest request is 256 tokens.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubmissionChecks,
    ::testing::Values(
        SubmissionCase{"third_empty",
                       Role::Fused,
                       {Spec("a", 4), Spec("b", 4), RequestSpec{"c", {}, 1}},
                       "invalid_argument: Scheduler: request tokens must be non-empty"},
        SubmissionCase{"known_id",
                       Role::Fused,
                       {Spec("a", 4), Spec("known", 4)},
                       "invalid_argument: Scheduler: duplicate request id 'known'"},
        SubmissionCase{"id_twice_in_batch",
                       Role::Fused,
                       {Spec("x", 4), Spec("x", 4)},
                       "invalid_argument: Scheduler: duplicate request id 'x'"},
        SubmissionCase{"empty_before_duplicate",
                       Role::Fused,
                       {RequestSpec{"known", {}, 1}},
                       "invalid_argument: Scheduler: request tokens must be non-empty"},
        SubmissionCase{"negative_new_tokens",
                       Role::Fused,
                       {Spec("a", 4, -1)},
                       "invalid_argument: Scheduler: max_new_tokens must be non-negative"},
        SubmissionCase{"over_capacity",
                       Role::Fused,
                       {Spec("a", 200, 57)},
                       "invalid_argument: Scheduler: request token limit exceeds cache capacity"},
        SubmissionCase{"at_capacity", Role::Fused, {Spec("a", 200, 56)}, "no exception"},
        SubmissionCase{"zero_new_tokens_still_decode",
                       Role::D,
                       {Spec("a", 256, 0)},
                       "invalid_argument: Scheduler: request token limit exceeds cache capacity"},
        SubmissionCase{"prompt_at_limit_in_fused",
                       Role::Fused,
                       {Spec("a", 256, 1)},
                       "invalid_argument: Scheduler: request token limit exceeds cache capacity"},
        SubmissionCase{"prompt_at_limit_in_p", Role::P, {Spec("a", 256, 100000)}, "no exception"},
        SubmissionCase{"empty_batch", Role::Fused, {}, "no exception"}),
    [](const auto& info) { return std::string(info.param.name); });

// Four prompt tokens plus the int32 maximum overflow int32, and the expected error shows the sum
// is checked rather than wrapped.
TEST(SubmissionChecks, LimitAboveInt32IsReportedNotWrapped) {
  Scheduler scheduler(SmallConfig());
  // A prompt the size of the int32 range is not built here: max_new_tokens alone reaches it.
  RequestSpec spec = Spec("a", 4, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(Outcome([&] { scheduler.SubmitRequests({spec}); }),
            "invalid_argument: Scheduler: request token limit exceeds int32 range");
}

TEST(SubmissionChecks, TheAcceptedCountNamesTheRefusedSpec) {
  Scheduler scheduler(SmallConfig());
  // Starting at 99 shows that each call overwrites the count.
  std::size_t accepted = 99;
  scheduler.SubmitRequests({Spec("a", 4), Spec("b", 4)}, accepted);
  EXPECT_EQ(accepted, 2u);
  // The second copy of an id is the refused one.
  EXPECT_EQ(Outcome([&] {
              scheduler.SubmitRequests({Spec("c", 4), Spec("d", 4), Spec("c", 4)}, accepted);
            }),
            "invalid_argument: Scheduler: duplicate request id 'c'");
  // Two specs, "c" and "d", passed before the second "c" was refused.
  EXPECT_EQ(accepted, 2u);
  EXPECT_EQ(Outcome([&] {
              scheduler.SubmitRequests({RequestSpec{"e", {}, 1}}, accepted);
            }),
            "invalid_argument: Scheduler: request tokens must be non-empty");
  // The count is 0 because the very first spec failed.
  EXPECT_EQ(accepted, 0u);
}

TEST(SubmissionChecks, AcceptedBatchKeepsOrderAndStartsByRole) {
  for (const Role role : {Role::Fused, Role::P, Role::D}) {
    Scheduler scheduler(SmallConfig(role));
    scheduler.SubmitRequests({Spec("b", 4), Spec("a", 5)});
    ASSERT_EQ(scheduler.Requests().size(), 2u);
    EXPECT_EQ(scheduler.Requests()[0]->request_id, "b");
    EXPECT_EQ(scheduler.Requests()[1]->request_id, "a");
    // Fused requests start as Submitted, while P and D requests wait in Bootstrapping for their
    // peer.
    EXPECT_EQ(scheduler.Requests()[1]->StateName(),
              role == Role::Fused ? "Submitted" : "Bootstrapping");
    // Right after submission, the token size equals the prompt length.
    EXPECT_EQ(scheduler.RequestTokenSize("a"), 5);
  }
}

}  // namespace
}  // namespace vantrel
