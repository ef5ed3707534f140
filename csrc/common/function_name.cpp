#include "common/function_name.h"

namespace vantrel {

std::string_view ShortFunctionName(std::string_view signature) {
  // The parameter list opens at the first parenthesis outside template arguments; the name
  // starts after the last space before it outside them (the return type ends there).
  int depth = 0;
  std::size_t start = 0;
  std::size_t end = std::string_view::npos;
  for (std::size_t i = 0; i < signature.size() && end == std::string_view::npos; ++i) {
    switch (signature[i]) {
      case '<':
        ++depth;
        break;
      case '>':
        --depth;
        break;
      case ' ':
        start = depth == 0 ? i + 1 : start;
        break;
      case '(':
        end = depth == 0 ? i : end;
        break;
      default:
        break;
    }
  }
  if (end == std::string_view::npos) {
    return signature;
  }
  std::string_view name = signature.substr(start, end - start);
  constexpr std::string_view kNamespace = "vantrel::";
  if (name.starts_with(kNamespace)) {
    name.remove_prefix(kNamespace.size());
  }
  return name;
}

}  // namespace vantrel
