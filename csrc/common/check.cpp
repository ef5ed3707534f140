/*
 * Reports failed checks. A failed precondition becomes a std::runtime_error that carries the
 * message and the check site. A fatal failure goes to spdlog's default logger, is written to
 * stderr instead when that logger may not have emitted it, and then ends in abort.
 */
#include "common/check.h"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

namespace vantrel::detail {

void ThrowAssertFailure(const char* message, SourceLocation location) {
  std::string text(message);
  text += " at ";
  text += location.file_name();
  text += ':';
  text += std::to_string(location.line());
  text += " in ";
  text += location.function_name();
  // The text reads, for example, "bad size at a.cpp:42 in f".
  throw std::runtime_error(text);
}

void FatalCheckFailure(const char* message, SourceLocation location) noexcept {
  bool logged = false;
  try {
    std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
    if (logger) {
      logger->critical("Fatal check failed: {} at {}:{} in {}", message, location.file_name(),
                       location.line(), location.function_name());
      logger->flush();
      // A logger that filters critical messages would otherwise let the process die silently.
      logged = logger->should_log(spdlog::level::critical);
      if (logged) {
        logged = false;
        // It counts as logged only if some non-null sink takes critical messages, so a logger with
        // no sinks falls through to stderr.
        for (const auto& sink : logger->sinks()) {
          logged = logged || (sink && sink->should_log(spdlog::level::critical));
        }
      }
    }
  } catch (...) {
    // A logger that throws counts as not logged, so the message still reaches stderr and noexcept
    // holds.
    logged = false;
  }
  if (!logged) {
    std::fprintf(stderr, "Fatal check failed: %s at %s:%lu in %s\n", message, location.file_name(),
                 static_cast<unsigned long>(location.line()), location.function_name());
    std::fflush(stderr);
  }
  std::abort();
}

}  // namespace vantrel::detail
