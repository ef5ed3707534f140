#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantrel {

// Every token id known for a request: the prompt first, generated tokens appended in order.
struct TokenContainer {
  // A run of positions one prefill step feeds.
  struct Window {
    // First position newly computed.
    int32_t start = 0;
    // Tokens newly computed.
    int32_t length = 0;
    // Already computed tokens fed again in front of `start`.
    int32_t replay = 0;
  };

  std::vector<int32_t> tokens;
  // Leading tokens the current prefill must compute: the prompt, or everything after a
  // retraction.
  int32_t prefill_target = 0;

  // Appends in order. Views handed out earlier are invalid afterwards.
  void Extend(std::span<const int32_t> new_tokens);
  // Consecutive full pages from position 0, as views into `tokens`; with exclude_last the
  // last token (not yet fed to the model) does not count.
  std::vector<std::span<const int32_t>> FullPrefixPages(int32_t page_size, bool exclude_last) const;
  // Full pages from position 0, counting every token.
  std::size_t FullPageCount(int32_t page_size) const {
    return tokens.size() / static_cast<std::size_t>(page_size);
  }
  // Full page `index` as a view into `tokens`, for one page where a list of all would be built
  // for nothing; `index` must be below FullPageCount(page_size).
  std::span<const int32_t> Page(std::size_t index, int32_t page_size) const {
    const auto size = static_cast<std::size_t>(page_size);
    return std::span<const int32_t>(tokens).subspan(index * size, size);
  }
  // `length` tokens from `start`; `replay` is not applied (callers widen the window first).
  std::span<const int32_t> TokenSlice(Window window) const;
};

}  // namespace vantrel
