/*
 * Checks the two check routines: _assert throws std::runtime_error whose text is the message, then
 * " at ", file, ":", line, " in " and function, all taken from a SourceLocation that defaults to
 * the call site. FatalCheck reports "Fatal check failed: " followed by that same text and then
 * ends the process. The death tests swap or silence the spdlog logger inside the statement that
 * dies, so each change reaches only that run. Whatever the logger state, they require the failure
 * line on standard error.
 */
#include "common/check.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <string>

namespace vantrel {
namespace {

// Returns the exception text, or "no exception" when _assert did not throw, so each test compares
// a single string.
std::string AssertText(bool condition, const char* message, SourceLocation location) {
  try {
    _assert(condition, message, location);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

// A true condition must neither throw nor end the process; the message is never read.
TEST(CheckRoutines, AssertPassesOnTrue) {
  EXPECT_NO_THROW(_assert(true, "unused"));
  FatalCheck(true, "unused");
}

TEST(CheckRoutines, AssertTextNamesMessageFileLineAndFunction) {
  // The location is taken on this line and passed explicitly, so the expected text is built from
  // the very same values.
  const SourceLocation here = SourceLocation::current();
  const std::string expected = std::string("pool exhausted at ") + here.file_name() + ":" +
                               std::to_string(here.line()) + " in " + here.function_name();
  EXPECT_EQ(AssertText(false, "pool exhausted", here), expected);
}

TEST(CheckRoutines, AssertCapturesTheCallSite) {
  std::string text;
  // The _assert call sits exactly two lines below; inserting a line in between breaks the expected
  // line number.
  const unsigned line = __LINE__ + 2;
  try {
    _assert(false, "site");
  } catch (const std::runtime_error& e) {
    text = e.what();
  }
  // Only fragments are matched, because the full file path and the decorated name of the gtest
  // body depend on the build.
  EXPECT_NE(text.find(std::string(":") + std::to_string(line) + " in "), std::string::npos) << text;
  EXPECT_NE(text.find("check_test.cpp"), std::string::npos) << text;
  EXPECT_NE(text.find("TestBody"), std::string::npos) << text;
}

TEST(CheckRoutines, LocationWithoutRecordPrintsEmptyFields) {
  EXPECT_EQ(AssertText(false, "m", SourceLocation{}), "m at :0 in ");
}

using CheckRoutinesDeathTest = ::testing::Test;

TEST_F(CheckRoutinesDeathTest, FatalCheckLogsAndAborts) {
  EXPECT_DEATH(
      {
        spdlog::set_default_logger(spdlog::stderr_logger_st("fatal-stderr"));
        FatalCheck(false, "broken invariant", SourceLocation{});
      },
      "Fatal check failed: broken invariant at :0 in ");
}

// With a logger that logs it, the failure is told once: the standard-error line is only the
// fallback. The logger writes to standard error here, so a second line would show.
TEST_F(CheckRoutinesDeathTest, FatalCheckLoggedIsNotWrittenAgain) {
  EXPECT_DEATH(
      {
        spdlog::set_default_logger(spdlog::stderr_logger_st("fatal-once"));
        FatalCheck(false, "said once", SourceLocation{});
      },
      // The logger's line must be the last thing written: "." is the newline ending it.
      "\\[critical\\] Fatal check failed: said once at :0 in .$");
}

TEST_F(CheckRoutinesDeathTest, FatalCheckWithoutLoggerWritesStandardError) {
  EXPECT_DEATH(
      {
        spdlog::set_default_logger(nullptr);
        FatalCheck(false, "no logger", SourceLocation{});
      },
      "Fatal check failed: no logger at :0 in ");
}

TEST_F(CheckRoutinesDeathTest, FatalCheckWithLoggingSwitchedOffStillSpeaks) {
  // Turning every level off must not hide the failure, so only the standard-error text is required
  // here.
  EXPECT_DEATH(
      {
        spdlog::set_level(spdlog::level::off);
        FatalCheck(false, "silenced", SourceLocation{});
      },
      "Fatal check failed: silenced at :0 in ");
}

}  // namespace
}  // namespace vantrel
