#pragma once

#include <string_view>

namespace vantrel::detail {

// Fully qualified name of T, e.g. "vantrel::fsm::Submitted", read at compile time from the
// compiler's signature text of this function. Meant for messages only: the spelling of
// templates and built-in types follows the compiler.
template <typename T>
constexpr std::string_view TypeName() {
  // GCC: "... TypeName() [with T = X; std::string_view = ...]"; Clang: "... [T = X]".
  constexpr std::string_view signature = __PRETTY_FUNCTION__;
  constexpr std::string_view marker = "T = ";
  constexpr std::size_t start = signature.find(marker) + marker.size();
  constexpr std::size_t clause_end = signature.find(';', start);
  constexpr std::size_t end =
      clause_end != std::string_view::npos ? clause_end : signature.rfind(']');
  return signature.substr(start, end - start);
}

}  // namespace vantrel::detail
