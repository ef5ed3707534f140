#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vantrel {

// The partly used LCM blocks of one shard of a group, fullest first, then the lower id: one bit
// set of block ids per occupied count, so that a block changing count moves between two sets
// without a search, and the first block is found by scanning words rather than walking nodes.
class PartialParentSet {
 public:
  // Ids run from 1 to `num_lcm_blocks`; counts from 1 to `packing` - 1.
  PartialParentSet(int32_t num_lcm_blocks, int32_t packing)
      : words_per_level_((static_cast<std::size_t>(num_lcm_blocks) + 64) / 64),
        levels_(static_cast<std::size_t>(packing)) {}

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  // (-occupied count, id) of the first block; the set must not be empty.
  std::pair<int32_t, int32_t> front() const {
    const Level& level = levels_[static_cast<std::size_t>(top_)];
    std::size_t s = level.first_summary;
    while (level.summary[s] == 0) {
      ++s;
    }
    level.first_summary = s;
    const std::size_t w = s * 64 + static_cast<std::size_t>(std::countr_zero(level.summary[s]));
    const std::size_t bit = static_cast<std::size_t>(std::countr_zero(level.words[w]));
    return {-top_, static_cast<int32_t>(w * 64 + bit)};
  }

  // False, changing nothing, when the block is already in the set under that count.
  bool insert(int32_t occupied, int32_t id) {
    Level& level = levels_[static_cast<std::size_t>(occupied)];
    if (level.words.empty()) {
      level.words.assign(words_per_level_, 0);
      level.summary.assign((words_per_level_ + 63) / 64, 0);
      level.first_summary = level.summary.size();
    }
    const auto [w, mask] = place(id);
    if ((level.words[w] & mask) != 0) {
      return false;
    }
    level.words[w] |= mask;
    level.summary[w / 64] |= uint64_t{1} << (w % 64);
    level.first_summary = std::min(level.first_summary, w / 64);
    ++level.size;
    ++size_;
    top_ = std::max(top_, occupied);
    return true;
  }

  // False, changing nothing, when the block is not in the set under that count.
  bool erase(int32_t occupied, int32_t id) {
    Level& level = levels_[static_cast<std::size_t>(occupied)];
    const auto [w, mask] = place(id);
    if (level.words.empty() || (level.words[w] & mask) == 0) {
      return false;
    }
    level.words[w] &= ~mask;
    if (level.words[w] == 0) {
      level.summary[w / 64] &= ~(uint64_t{1} << (w % 64));
    }
    --level.size;
    --size_;
    while (top_ > 0 && levels_[static_cast<std::size_t>(top_)].size == 0) {
      --top_;
    }
    return true;
  }

 private:
  struct Level {
    std::vector<uint64_t> words;
    // Bit w set when words[w] is not zero.
    std::vector<uint64_t> summary;
    // No summary word before this one is set; moved forward by the scan that finds it so.
    mutable std::size_t first_summary = 0;
    std::size_t size = 0;
  };

  static std::pair<std::size_t, uint64_t> place(int32_t id) {
    const auto bit = static_cast<std::size_t>(id);
    return {bit / 64, uint64_t{1} << (bit % 64)};
  }

  std::size_t words_per_level_;
  // Indexed by occupied count; allocated on a count's first block.
  std::vector<Level> levels_;
  // The highest count with a block, or 0 when none has one.
  int32_t top_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vantrel
