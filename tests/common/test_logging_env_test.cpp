// Death tests read standard error, so the whole test binary logs there.
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace {

class StderrLoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { spdlog::set_default_logger(spdlog::stderr_logger_st("test-stderr")); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StderrLoggingEnvironment);

}  // namespace
