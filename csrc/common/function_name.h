#pragma once

#include <string_view>

#include "common/check.h"

namespace vantrel {

// The name of a function as a message names its caller, "Class::function": the compiler's
// signature text without the return type, the parameters, what follows them and the project's
// namespace. A signature it cannot take apart comes back whole.
std::string_view ShortFunctionName(std::string_view signature);

// The same for the function a source location lies in.
inline std::string_view ShortFunctionName(SourceLocation location) {
  return ShortFunctionName(location.function_name());
}

}  // namespace vantrel
