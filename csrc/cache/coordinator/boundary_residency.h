#pragma once

#include <cstdint>

namespace vantrel {

// How much of one prefix page the device index holds over all non-replayable groups.
enum class BoundaryResidency : std::uint8_t {
  kAbsent = 0,
  kPartial = 1,
  kResident = 2,
};

}  // namespace vantrel
