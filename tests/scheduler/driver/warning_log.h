#pragma once

// The warnings the scheduler gives a caller, kept line by line while the log lives, so that a
// driver can react to them as a serving process would. Errors and critical lines (a fatal check
// logs one before it aborts) still reach standard error.

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::testing {

class WarningLog {
 public:
  WarningLog() : previous_(spdlog::default_logger()), previous_level_(spdlog::get_level()) {
    auto sink = std::make_shared<Sink>(lines_);
    auto logger = std::make_shared<spdlog::logger>("warnings", sink);
    logger->set_level(spdlog::level::warn);
    spdlog::set_default_logger(logger);
  }
  ~WarningLog() {
    spdlog::set_default_logger(previous_);
    spdlog::set_level(previous_level_);
  }
  WarningLog(const WarningLog&) = delete;
  WarningLog& operator=(const WarningLog&) = delete;

  // The warnings logged since the last call.
  std::vector<std::string> Take() { return std::exchange(lines_, {}); }

 private:
  class Sink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
   public:
    explicit Sink(std::vector<std::string>& lines) : lines_(lines) {}

   protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
      std::string text(message.payload.data(), message.payload.size());
      if (message.level >= spdlog::level::err) {
        std::fprintf(stderr, "%s\n", text.c_str());
      }
      lines_.push_back(std::move(text));
    }
    void flush_() override { std::fflush(stderr); }

   private:
    std::vector<std::string>& lines_;
  };

  std::vector<std::string> lines_;
  std::shared_ptr<spdlog::logger> previous_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace vantrel::testing
