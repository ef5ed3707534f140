#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

// One page copy between tiers, as the caller performs it.
struct CacheTransfer {
  uint32_t group_id = 0;
  // Kernel page ids in their own tiers: device to host for a write-back, host to device for a
  // load-back.
  int32_t src_page = 0;
  int32_t dst_page = 0;
  // The page's key; empty with offset 0 for a load-back while outside storage is off.
  std::string content_hash;
  int32_t page_offset = 0;
  // Load-back only: outside storage must fill the host page before the copy.
  bool prefetch_from_storage = false;

  friend bool operator==(const CacheTransfer&, const CacheTransfer&) = default;
};

// Covers group and pages only: the content hash is compared on collisions alone.
struct CacheTransferHash {
  std::size_t operator()(const CacheTransfer& transfer) const noexcept {
    uint64_t seed = transfer.group_id;
    for (const int32_t page : {transfer.src_page, transfer.dst_page}) {
      seed ^= static_cast<uint64_t>(int64_t{page}) + 0x9e3779b9ULL + (seed << 6) + (seed >> 2);
    }
    return static_cast<std::size_t>(seed);
  }
};

// Device pages copied to host pages; in flight until its id is reported done.
struct WriteBackOperation {
  uint32_t op_id = 0;
  std::vector<CacheTransfer> transfers;
  // The device sources stay held until completion.
  bool source_pinned = false;
};

// Host pages copied to device pages; in flight until its id is reported done.
struct LoadBackOperation {
  uint32_t op_id = 0;
  std::vector<CacheTransfer> transfers;
};

// The load-backs of one plan as parallel arrays: entry i per operation, element j per copy.
struct LoadBackBatch {
  LoadBackBatch() = default;
  explicit LoadBackBatch(const std::vector<LoadBackOperation>& ops);

  std::vector<uint32_t> op_ids;
  std::vector<std::vector<uint32_t>> group_ids;
  std::vector<std::vector<int32_t>> src_pages;
  std::vector<std::vector<int32_t>> dst_pages;
  std::vector<std::vector<std::string>> content_hashes;
  std::vector<std::vector<int32_t>> page_offsets;
  std::vector<std::vector<uint8_t>> prefetch_from_storage;
};

// The write-backs of one plan as parallel arrays; device pages in `src_pages`.
struct WriteBackBatch {
  WriteBackBatch() = default;
  explicit WriteBackBatch(const std::vector<WriteBackOperation>& ops);

  std::vector<uint32_t> op_ids;
  std::vector<std::vector<uint32_t>> group_ids;
  std::vector<std::vector<int32_t>> src_pages;
  std::vector<std::vector<int32_t>> dst_pages;
  std::vector<std::vector<std::string>> content_hashes;
  std::vector<std::vector<int32_t>> page_offsets;
  std::vector<bool> source_pinned;
};

}  // namespace vantrel
