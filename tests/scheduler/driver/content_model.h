#pragma once

// What a caller that runs every plan for real would find in each page: the driver's content
// mode labels the KV of position i of a request by a hash of its tokens 0 to i, follows every
// write, copy and zeroing through the plans, and checks what each forward reads and what each
// index entry holds on every tier.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "cache/prefix/cache_key.h"
#include "cache/prefix/prefix_hasher.h"
#include "scheduler/driver/operation_positions.h"

namespace vantrel::testing {

// What one page slot holds: the KV (or, in a recurrent-state group, the state) after a
// position of some token sequence, or one of the three values below.
using Label = uint64_t;
inline constexpr Label kUnknown = 0;  // never written since the pool was made
inline constexpr Label kZero = 1;     // zeroed as a fresh page
inline constexpr Label kGarbage = 2;  // a failed copy, or computed from one
inline constexpr Label kFirstLabel = 16;

inline Label NextLabel(Label previous, int32_t token) {
  uint64_t x =
      previous ^ (static_cast<uint64_t>(static_cast<uint32_t>(token)) + 0x9e3779b97f4a7c15ULL);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x < kFirstLabel ? x + kFirstLabel : x;
}

inline std::string LabelName(Label label) {
  switch (label) {
    case kUnknown:
      return "unknown";
    case kZero:
      return "zero";
    case kGarbage:
      return "garbage";
    default:
      break;
  }
  char text[24];
  std::snprintf(text, sizeof(text), "#%016llx", static_cast<unsigned long long>(label));
  return text;
}

// The labels of every position of a token sequence, and its prefix-page content hashes, grown
// as tokens are appended.
struct LabelledTokens {
  std::vector<int32_t> tokens;
  std::vector<Label> labels;
  std::vector<std::string> page_hashes;

  void Append(int32_t token) {
    labels.push_back(NextLabel(labels.empty() ? Label{0} : labels.back(), token));
    tokens.push_back(token);
  }
  // Forgets the tokens from `size` on, and the prefix pages they complete.
  void Truncate(std::size_t size, int32_t granularity) {
    tokens.resize(std::min(tokens.size(), size));
    labels.resize(tokens.size());
    page_hashes.resize(
        std::min(page_hashes.size(), tokens.size() / static_cast<std::size_t>(granularity)));
  }
};

// One tier's pages, slot by slot: a history page has one slot per token, a recurrent-state page
// one slot for its state.
class TierContents {
 public:
  std::vector<Label>& Page(const CacheGroupSpec& group, std::size_t group_index, int32_t page) {
    std::vector<Label>& slots = pages_[{group_index, page}];
    if (slots.empty()) {
      slots.assign(SlotsPerPage(group), kUnknown);
    }
    return slots;
  }

  static std::size_t SlotsPerPage(const CacheGroupSpec& group) {
    return group.kind == AttnKind::kMambaState ? 1
                                               : static_cast<std::size_t>(group.block_granularity);
  }
  static std::size_t SlotOf(const CacheGroupSpec& group, int32_t position) {
    return group.kind == AttnKind::kMambaState
               ? 0
               : static_cast<std::size_t>(position % group.block_granularity);
  }

 private:
  std::map<std::pair<std::size_t, int32_t>, std::vector<Label>> pages_;
};

// Outside storage and the content every key names.
class ContentModel {
 public:
  ContentModel(std::vector<CacheGroupSpec> groups, int32_t granularity)
      : groups_(std::move(groups)), granularity_(granularity) {}

  const std::vector<CacheGroupSpec>& groups() const { return groups_; }
  TierContents& device() { return device_; }
  TierContents& host() { return host_; }

  // Hashes the full prefix pages the sequence gained and records the labels each names.
  void Learn(LabelledTokens& sequence) {
    const auto full = static_cast<int32_t>(sequence.tokens.size()) / granularity_;
    const auto known = static_cast<int32_t>(sequence.page_hashes.size());
    if (full <= known) {
      return;
    }
    std::vector<std::span<const int32_t>> pages;
    for (int32_t p = 0; p < full; ++p) {
      pages.emplace_back(sequence.tokens.data() + static_cast<std::ptrdiff_t>(p) * granularity_,
                         static_cast<std::size_t>(granularity_));
    }
    std::vector<std::string> fresh = AdvancePrefixHashes(
        pages, known, known == 0 ? std::string() : sequence.page_hashes.back(), full);
    for (int32_t p = known; p < full; ++p) {
      std::string& hash = fresh[static_cast<std::size_t>(p - known)];
      const auto first = sequence.labels.begin() + static_cast<std::ptrdiff_t>(p) * granularity_;
      page_labels_.try_emplace(hash, first, first + granularity_);
      sequence.page_hashes.push_back(std::move(hash));
    }
  }

  // What the page of `key` holds when it holds its key's content; null for a content hash that
  // no sequence the driver knows has.
  std::optional<std::vector<Label>> KeyContent(const CacheKey& key) const {
    const auto it = page_labels_.find(key.content_hash);
    if (it == page_labels_.end() || key.group_id >= groups_.size()) {
      return std::nullopt;
    }
    const CacheGroupSpec& group = groups_[key.group_id];
    const auto begin = static_cast<std::size_t>(key.page_offset * group.block_granularity);
    const auto end = begin + static_cast<std::size_t>(group.block_granularity);
    if (end > it->second.size()) {
      return std::nullopt;
    }
    if (group.kind == AttnKind::kMambaState) {
      return std::vector<Label>{it->second[end - 1]};
    }
    return std::vector<Label>(it->second.begin() + static_cast<std::ptrdiff_t>(begin),
                              it->second.begin() + static_cast<std::ptrdiff_t>(end));
  }

  // Outside storage: what the caller holds under a key it declared or had written back.
  void Store(const CacheKey& key, std::vector<Label> content) {
    storage_[StorageKey(key)] = std::move(content);
  }
  std::vector<Label> Stored(const CacheKey& key) const {
    const auto it = storage_.find(StorageKey(key));
    if (it != storage_.end()) {
      return it->second;
    }
    return std::vector<Label>(TierContents::SlotsPerPage(groups_[key.group_id]), kUnknown);
  }

  // One position of a forward's output through its row; dropped where the row has no page.
  void Write(std::size_t group, const std::vector<int32_t>& row, int32_t position, Label label) {
    const CacheGroupSpec& spec = groups_[group];
    const int32_t page = PageAt(spec, row, position);
    if (page > 0) {
      device_.Page(spec, group, page)[TierContents::SlotOf(spec, position)] = label;
    }
  }
  // What a forward reads at one position through its row; null where the row has no page.
  std::optional<Label> Read(std::size_t group, const std::vector<int32_t>& row, int32_t position) {
    const CacheGroupSpec& spec = groups_[group];
    const int32_t page = PageAt(spec, row, position);
    if (page <= 0) {
      return std::nullopt;
    }
    return device_.Page(spec, group, page)[TierContents::SlotOf(spec, position)];
  }

  void Fill(TierContents& tier, std::size_t group, int32_t page, Label label) {
    std::vector<Label>& slots = tier.Page(groups_[group], group, page);
    std::fill(slots.begin(), slots.end(), label);
  }
  void Copy(TierContents& from, int32_t src, TierContents& to, int32_t dst, std::size_t group) {
    to.Page(groups_[group], group, dst) = from.Page(groups_[group], group, src);
  }

 private:
  using Key = std::tuple<uint32_t, std::string, int32_t>;
  static Key StorageKey(const CacheKey& key) {
    return {key.group_id, key.content_hash, key.page_offset};
  }

  std::vector<CacheGroupSpec> groups_;
  int32_t granularity_;
  TierContents device_;
  TierContents host_;
  std::map<Key, std::vector<Label>> storage_;
  std::unordered_map<std::string, std::vector<Label>> page_labels_;
};

}  // namespace vantrel::testing
