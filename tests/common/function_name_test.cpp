/*
 * Table-driven tests for ShortFunctionName, which cuts a compiler-made signature down to the
 * function's own name plus its class. The return type, parameter list, lambda suffix, "[with ...]"
 * template bindings and the vantrel:: prefix are dropped, while another namespace is kept. A
 * second overload takes a SourceLocation and is checked against a function in this file.
 */
#include "common/function_name.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vantrel {
namespace {

struct NameCase {
  const char* name;
  std::string_view signature;
  std::string_view expected;
};

// Prints only the label, so a failing case shows its name instead of a dump of the struct's bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class ShortFunctionNameCase : public ::testing::TestWithParam<NameCase> {};

TEST_P(ShortFunctionNameCase, KeepsTheClassAndTheFunctionOnly) {
  EXPECT_EQ(ShortFunctionName(GetParam().signature), GetParam().expected);
}

// The last two cases show that text with no parameter list comes back unchanged, and so does an
// empty string.
INSTANTIATE_TEST_SUITE_P(
    Signatures, ShortFunctionNameCase,
    ::testing::Values(
        NameCase{"FreeFunction", "int64_t vantrel::DecodeWritePosition(const vantrel::Request&)",
                 "DecodeWritePosition"},
        NameCase{"Member",
                 "vantrel::DecodeOperation vantrel::Scheduler::applyEventAndBuildOperation("
                 "vantrel::Request*, vantrel::fsm::ScheduleDecodeEvent)",
                 "Scheduler::applyEventAndBuildOperation"},
        NameCase{"TemplateReturnTypeWithSpaces",
                 "std::vector<std::span<const vantrel::BlockTable> > "
                 "vantrel::Scheduler::activeTables() const",
                 "Scheduler::activeTables"},
        NameCase{"StaticMember", "static vantrel::Request* vantrel::Scheduler::nextReadmission()",
                 "Scheduler::nextReadmission"},
        NameCase{"Lambda",
                 "vantrel::Scheduler::withdrawUnreportedPages(vantrel::Request&)::<lambda(const "
                 "std::string&, std::size_t)>",
                 "Scheduler::withdrawUnreportedPages"},
        NameCase{"TemplateArguments",
                 "void vantrel::Scheduler::endRequest(vantrel::Request&, EndEvent) [with EndEvent "
                 "= vantrel::fsm::AbortEvent]",
                 "Scheduler::endRequest"},
        NameCase{"OtherNamespace", "void other::Thing::run(int)", "other::Thing::run"},
        NameCase{"NoParameterList", "<lambda>", "<lambda>"}, NameCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Built from the caller's own location, so the expected name depends on where this function is
// declared.
std::string_view NameOfThisFunction() { return ShortFunctionName(SourceLocation::current()); }

TEST(ShortFunctionName, NamesTheFunctionASourceLocationLiesIn) {
  // The vantrel:: prefix goes, but the unnamed namespace stays in the form the compiler reports
  // for it.
  EXPECT_EQ(NameOfThisFunction(), "{anonymous}::NameOfThisFunction");
}

}  // namespace
}  // namespace vantrel
