#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vantrel {

// 64-bit FNV-1a over: one byte telling whether a parent is given, the parent (8 bytes little
// endian, only when given), the token count (8 bytes little endian) and each token (4 bytes
// little endian). Routers outside the process recompute it, so the layout is fixed.
uint64_t HashKvBlock(std::span<const int32_t> tokens, std::optional<uint64_t> parent);

}  // namespace vantrel
