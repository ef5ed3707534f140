/*
 * Holds a request's token ids and hands out views into them: whole pages counted from position 0,
 * one page by index, and the run of positions a prefill step feeds.
 */
#include "scheduler/token_container.h"

namespace vantrel {

void TokenContainer::Extend(std::span<const int32_t> new_tokens) {
  // A decode step brings one token: push_back spares the range insert's general path.
  if (new_tokens.size() == 1) {
    tokens.push_back(new_tokens.front());
    return;
  }
  tokens.insert(tokens.end(), new_tokens.begin(), new_tokens.end());
}

std::vector<std::span<const int32_t>> TokenContainer::FullPrefixPages(int32_t page_size,
                                                                      bool exclude_last) const {
  std::vector<std::span<const int32_t>> pages;
  const std::size_t n = tokens.size();
  if (n == 0) {
    return pages;
  }
  // The empty case returned above keeps n - 1 from wrapping. With 130 tokens, page size 64 and
  // exclude_last, 129 / 64 gives 2 pages.
  const std::size_t usable = exclude_last ? n - 1 : n;
  const std::size_t count = usable / static_cast<std::size_t>(page_size);
  pages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    pages.push_back(Page(i, page_size));
  }
  return pages;
}

std::span<const int32_t> TokenContainer::TokenSlice(Window window) const {
  return std::span<const int32_t>(tokens).subspan(static_cast<std::size_t>(window.start),
                                                  static_cast<std::size_t>(window.length));
}

}  // namespace vantrel
