#include "cache/prefix/prefix_hasher.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "common/check.h"

// The content hash is defined over OpenSSL's SHA256_Init/Update/Final, which OpenSSL 3 marks
// deprecated; the warning is silenced for this file only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/sha.h>

namespace vantrel {
namespace {

constexpr std::size_t kDigestBytes = SHA256_DIGEST_LENGTH;
constexpr std::size_t kHashChars = 2 * kDigestBytes;

// Nibble value of a hexadecimal character, either case. Parents are always digests this scheme
// wrote, so any other character simply reads as 0 rather than being checked on the hot path.
constexpr std::array<unsigned char, 256> kNibble = [] {
  std::array<unsigned char, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<unsigned char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<unsigned char>(c - 'A' + 10);
  return table;
}();

constexpr char kHex[] = "0123456789abcdef";

// Both characters of every byte, so that encoding costs one lookup and one store per byte.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
  std::array<std::array<char, 2>, 256> table{};
  for (std::size_t byte = 0; byte < table.size(); ++byte) {
    table[byte] = {kHex[byte >> 4], kHex[byte & 0x0f]};
  }
  return table;
}();

inline void StoreLe32(unsigned char* out, std::uint32_t value) {
  out[0] = static_cast<unsigned char>(value);
  out[1] = static_cast<unsigned char>(value >> 8);
  out[2] = static_cast<unsigned char>(value >> 16);
  out[3] = static_cast<unsigned char>(value >> 24);
}

// Decodes `count` bytes from the character pairs of `hex` starting at pair `first_pair`.
inline void DecodeHexPairs(std::string_view hex, std::size_t first_pair, std::size_t count,
                           unsigned char* out) {
  const char* pair = hex.data() + 2 * first_pair;
  for (std::size_t i = 0; i < count; ++i, pair += 2) {
    out[i] = static_cast<unsigned char>(kNibble[static_cast<unsigned char>(pair[0])] << 4 |
                                        kNibble[static_cast<unsigned char>(pair[1])]);
  }
}

// Writes tokens as little-endian signed 32-bit integers.
inline void StoreTokensLe(unsigned char* out, std::span<const std::int32_t> tokens) {
  if (tokens.empty()) {
    return;
  }
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, tokens.data(), tokens.size_bytes());
  } else {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      StoreLe32(out + 4 * i, static_cast<std::uint32_t>(tokens[i]));
    }
  }
}

void FeedTokens(SHA256_CTX& ctx, std::span<const std::int32_t> tokens) {
  if (tokens.empty()) {
    return;
  }
  if constexpr (std::endian::native == std::endian::little) {
    // The in-memory layout already is the wire layout.
    SHA256_Update(&ctx, tokens.data(), tokens.size_bytes());
  } else {
    constexpr std::size_t kChunkTokens = 256;
    unsigned char chunk[4 * kChunkTokens];
    for (std::size_t start = 0; start < tokens.size(); start += kChunkTokens) {
      const std::size_t n = std::min(kChunkTokens, tokens.size() - start);
      StoreTokensLe(chunk, tokens.subspan(start, n));
      SHA256_Update(&ctx, chunk, 4 * n);
    }
  }
}

void FeedExtraKeys(SHA256_CTX& ctx, std::span<const std::string> keys) {
  if (keys.empty()) {
    return;
  }
  unsigned char field[4];
  StoreLe32(field, static_cast<std::uint32_t>(keys.size()));
  SHA256_Update(&ctx, field, sizeof field);
  for (const std::string& key : keys) {
    StoreLe32(field, static_cast<std::uint32_t>(key.size()));
    SHA256_Update(&ctx, field, sizeof field);
    if (!key.empty()) {
      SHA256_Update(&ctx, key.data(), key.size());
    }
  }
}

// One page whose parent is at most one digest long, already decoded. The fields before the
// tokens and the first tokens fill one SHA-256 block on the stack, so that block is compressed
// straight from there and the remaining tokens go in as one update.
void HashPage(const unsigned char* parent, std::size_t parent_size,
              std::span<const std::int32_t> tokens, std::span<const std::string> extra_keys,
              unsigned char* digest) {
  unsigned char block[SHA256_CBLOCK];
  StoreLe32(block, static_cast<std::uint32_t>(parent_size));
  std::memcpy(block + 4, parent, parent_size);
  StoreLe32(block + 4 + parent_size, static_cast<std::uint32_t>(tokens.size()));
  const std::size_t head_size = 8 + parent_size;
  const std::size_t head_tokens = std::min(tokens.size(), (sizeof block - head_size) / 4);
  StoreTokensLe(block + head_size, tokens.first(head_tokens));
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, block, head_size + 4 * head_tokens);
  FeedTokens(ctx, tokens.subspan(head_tokens));
  FeedExtraKeys(ctx, extra_keys);
  SHA256_Final(digest, &ctx);
}

// One page under a parent longer than a digest: decoded a digest's worth at a time so that
// nothing is allocated whatever its length.
void HashPageLongParent(std::string_view parent_hex, std::span<const std::int32_t> tokens,
                        std::span<const std::string> extra_keys, unsigned char* digest) {
  const std::size_t parent_size = parent_hex.size() / 2;
  unsigned char field[4];
  unsigned char chunk[kDigestBytes];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  StoreLe32(field, static_cast<std::uint32_t>(parent_size));
  SHA256_Update(&ctx, field, sizeof field);
  for (std::size_t done = 0; done < parent_size; done += kDigestBytes) {
    const std::size_t n = std::min(kDigestBytes, parent_size - done);
    DecodeHexPairs(parent_hex, done, n, chunk);
    SHA256_Update(&ctx, chunk, n);
  }
  StoreLe32(field, static_cast<std::uint32_t>(tokens.size()));
  SHA256_Update(&ctx, field, sizeof field);
  FeedTokens(ctx, tokens);
  FeedExtraKeys(ctx, extra_keys);
  SHA256_Final(digest, &ctx);
}

inline std::span<const std::string> ExtraKeysOf(
    std::span<const std::span<const std::string>> extra_keys, std::size_t page) {
  return page < extra_keys.size() ? extra_keys[page] : std::span<const std::string>{};
}

inline void WriteHexBytes(char* text, const unsigned char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(text + 2 * i, kHexPairs[bytes[i]].data(), 2);
  }
}

inline void AppendDigest(std::vector<std::string>& hashes, const unsigned char* digest) {
  std::string& hash = hashes.emplace_back(kHashChars, '\0');
  WriteHexBytes(hash.data(), digest, kDigestBytes);
}

// Hashes `count` pages, `page_at(i)` giving the tokens of the i-th, each chained from the one
// before and the first from `parent_hash`; hands each digest to `emit` in page order. The
// chain is carried as raw digest bytes: only the caller's parent is ever decoded, and it is
// read in full before the first digest is emitted, so `emit` may invalidate it.
template <typename PageAt, typename Emit>
void HashChain(std::string_view parent_hash, std::size_t count, const PageAt& page_at,
               std::span<const std::span<const std::string>> extra_keys, const Emit& emit) {
  if (count == 0) {
    return;
  }
  unsigned char parent[kDigestBytes];
  std::size_t parent_size = parent_hash.size() / 2;
  std::size_t page = 0;
  if (parent_size <= kDigestBytes) {
    DecodeHexPairs(parent_hash, 0, parent_size, parent);
  } else {
    HashPageLongParent(parent_hash, page_at(0), ExtraKeysOf(extra_keys, 0), parent);
    emit(parent);
    parent_size = kDigestBytes;
    page = 1;
  }
  for (; page < count; ++page) {
    unsigned char digest[kDigestBytes];
    HashPage(parent, parent_size, page_at(page), ExtraKeysOf(extra_keys, page), digest);
    emit(digest);
    std::memcpy(parent, digest, kDigestBytes);
    parent_size = kDigestBytes;
  }
}

}  // namespace

void AppendHexBytes(std::string& out, const unsigned char* bytes, std::size_t count) {
  const std::size_t start = out.size();
  out.resize(start + 2 * count);
  WriteHexBytes(out.data() + start, bytes, count);
}

std::vector<std::string> ComputePrefixHashes(
    std::span<const std::span<const std::int32_t>> pages, const std::string& parent_hash,
    std::span<const std::span<const std::string>> extra_keys) {
  std::vector<std::string> hashes;
  hashes.reserve(pages.size());
  HashChain(
      parent_hash, pages.size(), [&](std::size_t page) { return pages[page]; }, extra_keys,
      [&](const unsigned char* digest) { AppendDigest(hashes, digest); });
  return hashes;
}

void AppendPrefixHashes(std::vector<std::string>& hashes, std::span<const std::int32_t> tokens,
                        std::int32_t page_size, std::int32_t last_page) {
  const std::size_t first = hashes.size();
  _assert(static_cast<int64_t>(first) < last_page, "hash range must be non-empty");
  _assert(int64_t{last_page} * page_size <= static_cast<int64_t>(tokens.size()),
          "hash range exceeds the available full pages");
  const std::size_t size = static_cast<std::size_t>(page_size);
  HashChain(
      first == 0 ? std::string_view() : std::string_view(hashes.back()),
      static_cast<std::size_t>(last_page) - first,
      [&](std::size_t page) { return tokens.subspan((first + page) * size, size); }, {},
      [&](const unsigned char* digest) { AppendDigest(hashes, digest); });
}

std::vector<std::string> AdvancePrefixHashes(std::span<const std::span<const std::int32_t>> pages,
                                             std::int32_t first_page,
                                             const std::string& parent_hash,
                                             std::int32_t last_page) {
  _assert(first_page >= 0, "first_page must be >= 0");
  _assert(first_page < last_page, "hash range must be non-empty");
  _assert(static_cast<std::size_t>(last_page) <= pages.size(),
          "hash range exceeds the available full pages");
  return ComputePrefixHashes(pages.subspan(static_cast<std::size_t>(first_page),
                                           static_cast<std::size_t>(last_page - first_page)),
                             parent_hash);
}

}  // namespace vantrel

#pragma GCC diagnostic pop
