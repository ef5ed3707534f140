#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vantrel {

// Names one cached page of one cache group: the prefix page that holds it (by content hash)
// and the page's offset inside that prefix page. The same key names the page on every tier.
struct CacheKey {
  // Always 0; kept in equality and hashing so that a future use cannot alias today's keys.
  std::uint32_t reserved = 0;
  std::uint32_t group_id = 0;
  // 64 lowercase hexadecimal characters of the prefix page's SHA-256 digest.
  std::string content_hash;
  std::int32_t page_offset = 0;

  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// For in-memory hash tables only; the value is never stored or shown.
struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const noexcept {
    return Combine(key, std::hash<std::string>{}(key.content_hash));
  }
  // The hash of `key` given the std::hash of its content hash: the pages of one prefix page
  // share that part, so a caller walking them hashes the text once.
  static std::size_t Combine(const CacheKey& key, std::size_t content_digest) noexcept {
    constexpr std::uint64_t kGoldenRatio = 0x9e3779b9;
    std::uint64_t h = key.reserved;
    h ^= std::uint64_t{key.group_id} + kGoldenRatio + (h << 6) + (h >> 2);
    h ^= std::uint64_t{content_digest} + kGoldenRatio + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(std::int64_t{key.page_offset}) + kGoldenRatio + (h << 6) +
         (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

}  // namespace vantrel
