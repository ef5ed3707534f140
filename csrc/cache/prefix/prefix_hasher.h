#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cache/prefix/cache_key.h"

namespace vantrel {

// Appends two lowercase hexadecimal characters per byte, high nibble first.
void AppendHexBytes(std::string& out, const unsigned char* bytes, std::size_t count);

// Content hash of each page, in page order, each chained from the one before; the first page's
// parent is `parent_hash` (the empty string at the start of a request, else a page's own hash,
// either letter case). Page i also covers `extra_keys[i]` when that index exists.
std::vector<std::string> ComputePrefixHashes(
    std::span<const std::span<const std::int32_t>> pages, const std::string& parent_hash,
    std::span<const std::span<const std::string>> extra_keys = {});

// Appends the hashes of pages [hashes.size(), last_page) of `tokens`, cut into pages of
// `page_size` from position 0, chained from hashes.back() (the empty parent when `hashes` is
// empty): one request's page hashes carried forward as its pages complete. Throws
// std::runtime_error on an empty range or one past the full pages of `tokens`.
void AppendPrefixHashes(std::vector<std::string>& hashes, std::span<const std::int32_t> tokens,
                        std::int32_t page_size, std::int32_t last_page);

// Hashes of pages [first_page, last_page), chained from `parent_hash`, the hash of the page
// before `first_page`. Throws std::runtime_error on an empty or out-of-range page range.
std::vector<std::string> AdvancePrefixHashes(std::span<const std::span<const std::int32_t>> pages,
                                             std::int32_t first_page,
                                             const std::string& parent_hash,
                                             std::int32_t last_page);

}  // namespace vantrel
