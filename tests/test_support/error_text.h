#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

namespace vantrel::testing {

// A failed _assert's text without the " at file:line in function" it appends. The cut is at
// the last " at ": a message may hold the words itself.
inline std::string WithoutCheckSite(const std::string& text) {
  return text.substr(0, text.rfind(" at "));
}

namespace detail {
// The exact type of a standard exception, as the helpers below name it.
inline const char* ExceptionKind(const std::exception& e) {
  if (typeid(e) == typeid(std::runtime_error)) {
    return "runtime_error";
  }
  if (typeid(e) == typeid(std::invalid_argument)) {
    return "invalid_argument";
  }
  if (typeid(e) == typeid(std::logic_error)) {
    return "logic_error";
  }
  return "other exception";
}
}  // namespace detail

// "<type>: <text>" for what `fn` throws (a runtime_error's text without its check site), or
// "no exception", so a mismatch shows the kind and the text at once.
inline std::string Outcome(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    const bool runtime = typeid(e) == typeid(std::runtime_error);
    return std::string(detail::ExceptionKind(e)) + ": " +
           (runtime ? WithoutCheckSite(e.what()) : std::string(e.what()));
  }
  return "no exception";
}

// The message of the std::runtime_error `fn` throws, without its check site; "no exception",
// or "<type>: <text>" for an exception of any other type.
inline std::string ErrorText(const std::function<void()>& fn) {
  constexpr std::string_view kRuntime = "runtime_error: ";
  std::string outcome = Outcome(fn);
  return outcome.starts_with(kRuntime) ? outcome.substr(kRuntime.size()) : outcome;
}

}  // namespace vantrel::testing
