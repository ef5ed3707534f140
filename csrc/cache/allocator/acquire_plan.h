#pragma once

#include <cstdint>
#include <optional>

namespace vantrel {

// How one group's table grows at an admission: the pages to take and where they go.
struct AcquirePlan {
  int32_t count = 0;
  // Table position of the first new page; none appends them at the end.
  std::optional<int32_t> first_block;
  int32_t length_after = 0;
  int32_t reserved_after = 0;
};

}  // namespace vantrel
