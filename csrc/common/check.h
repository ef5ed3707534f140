#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace vantrel {

// A check site: file, function, line and column as the compiler records them.
using SourceLocation = std::source_location;

namespace detail {
[[noreturn]] void ThrowAssertFailure(const char* message, SourceLocation location);
[[noreturn]] void FatalCheckFailure(const char* message, SourceLocation location) noexcept;
}  // namespace detail

// Precondition check: throws std::runtime_error naming the message and the check site.
inline void _assert(bool condition, const char* message,
                    SourceLocation location = SourceLocation::current()) {
  if (condition) [[likely]] {
    return;
  }
  detail::ThrowAssertFailure(message, location);
}

// Invariant check: a failure means the bookkeeping cannot be trusted, so the process ends.
inline void FatalCheck(bool condition, const char* message,
                       SourceLocation location = SourceLocation::current()) noexcept {
  if (condition) [[likely]] {
    return;
  }
  detail::FatalCheckFailure(message, location);
}

}  // namespace vantrel
