#pragma once

#include <cstdint>

namespace vantrel {

// Why a page boundary was published. Values only grow in importance: an index entry keeps the
// largest kind any registration gave it.
enum class CacheBoundaryKind : std::int32_t {
  kInterior = 0,    // an ordinary completed page
  kPrefillEnd = 1,  // completed when the computation reached the prefill target
  kPromotion = 2,   // completed exactly at the promotion boundary
};

}  // namespace vantrel
