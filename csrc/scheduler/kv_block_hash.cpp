/*
 * Computes the chained block hash declared in the header by feeding each field, byte by byte in
 * little-endian order, into 64-bit FNV-1a, so hosts of any byte order agree.
 */
#include "scheduler/kv_block_hash.h"

namespace vantrel {
namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// Feeds `bytes` bytes of `value`, least significant first, whatever the host byte order.
inline uint64_t FeedLittleEndian(uint64_t hash, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    hash ^= (value >> (8 * i)) & 0xffU;
    hash *= kFnvPrime;
  }
  return hash;
}

}  // namespace

uint64_t HashKvBlock(std::span<const int32_t> tokens, std::optional<uint64_t> parent) {
  // The presence byte keeps a hash with no parent distinct from one whose parent bytes happen to
  // match.
  uint64_t hash = FeedLittleEndian(kFnvOffsetBasis, parent.has_value() ? 1 : 0, 1);
  if (parent.has_value()) {
    hash = FeedLittleEndian(hash, *parent, 8);
  }
  hash = FeedLittleEndian(hash, tokens.size(), 8);
  for (const int32_t token : tokens) {
    // Negative tokens feed their two's-complement bits, e.g. -1 feeds four 0xff bytes.
    hash = FeedLittleEndian(hash, static_cast<uint32_t>(token), 4);
  }
  return hash;
}

}  // namespace vantrel
