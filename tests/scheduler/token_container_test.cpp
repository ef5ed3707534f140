/*
 * Tests the views TokenContainer gives over its token vector, and how it appends. Each container
 * holds the tokens 0 to n-1 and has a prefill target of n. Views must point into the container's
 * own storage and not into copies. Extend must append without changing the target.
 */
#include "scheduler/token_container.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace vantrel {
namespace {

// Token i holds the value i, so each value equals its offset and a value check also checks a
// position.
TokenContainer Tokens(int32_t count) {
  TokenContainer container;
  container.tokens.resize(static_cast<std::size_t>(count));
  std::iota(container.tokens.begin(), container.tokens.end(), 0);
  container.prefill_target = count;
  return container;
}

struct PagesCase {
  const char* name;
  int32_t tokens;
  bool exclude_last;
  std::size_t pages;
};

class FullPrefixPagesTest : public ::testing::TestWithParam<PagesCase> {};

TEST_P(FullPrefixPagesTest, ViewsConsecutivePagesFromTheFirstToken) {
  const PagesCase& c = GetParam();
  const TokenContainer container = Tokens(c.tokens);
  const auto pages = container.FullPrefixPages(4, c.exclude_last);
  ASSERT_EQ(pages.size(), c.pages);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i].size(), 4u);
    // Page i starts at offset 4*i; with 9 tokens, page 1 covers tokens 4 to 7.
    EXPECT_EQ(pages[i].data(), container.tokens.data() + 4 * i) << "page " << i;
    // One page on its own is the same view.
    EXPECT_EQ(container.Page(i, 4).data(), pages[i].data()) << "page " << i;
    EXPECT_EQ(container.Page(i, 4).size(), 4u) << "page " << i;
  }
  // FullPageCount is compared only without the exclusion, because the counts can differ: 8 tokens
  // give 2 full pages but 1 when the last token is excluded.
  if (!c.exclude_last) {
    EXPECT_EQ(container.FullPageCount(4), c.pages);
  }
}

// Excluding the last token drops a page only when the count is a multiple of 4. From 8 tokens, 7
// remain, which is one page. From 9 tokens, 8 remain, which is still two pages.
INSTANTIATE_TEST_SUITE_P(
    Cases, FullPrefixPagesTest,
    ::testing::Values(PagesCase{"nine", 9, false, 2}, PagesCase{"nine_exclude_last", 9, true, 2},
                      PagesCase{"eight", 8, false, 2}, PagesCase{"eight_exclude_last", 8, true, 1},
                      PagesCase{"one", 1, false, 0}, PagesCase{"one_exclude_last", 1, true, 0},
                      PagesCase{"none", 0, false, 0}, PagesCase{"none_exclude_last", 0, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenSlice, CoversTheWindowWithoutItsReplay) {
  const TokenContainer container = Tokens(10);
  // The slice must hold tokens 3 and 4, viewed in place at offset 3; a window starting at 10 must
  // be empty.
  const auto slice = container.TokenSlice({3, 2, 5});
  EXPECT_EQ(std::vector<int32_t>(slice.begin(), slice.end()), (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(slice.data(), container.tokens.data() + 3);
  EXPECT_TRUE(container.TokenSlice({10, 0, 0}).empty());
}

TEST(Extend, AppendsInOrderAndLeavesTheTargetAlone) {
  TokenContainer container = Tokens(2);
  // An empty append leaves the tokens unchanged.
  container.Extend(std::vector<int32_t>{});
  EXPECT_EQ(container.tokens, (std::vector<int32_t>{0, 1}));
  container.Extend(std::vector<int32_t>{7, 8});
  EXPECT_EQ(container.tokens, (std::vector<int32_t>{0, 1, 7, 8}));
  EXPECT_EQ(container.prefill_target, 2);
}

}  // namespace
}  // namespace vantrel
