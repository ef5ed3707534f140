/*
 * Checks the prefix hasher and the cache key against fixed digests and against each other.
 * ComputePrefixHashes turns token pages into one hex digest per page. Each digest is chained from
 * the one before it, or from a given parent, and can mix in per-page extra keys.
 * AdvancePrefixHashes and AppendPrefixHashes continue such a chain over a page range and throw
 * runtime_error on bad ranges. The Pages and Hash helpers keep the token storage alive while spans
 * point into it.
 */
#include "cache/prefix/prefix_hasher.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cache/prefix/cache_key.h"

namespace vantrel {
namespace {

using Tokens = std::vector<std::int32_t>;
using Keys = std::vector<std::string>;

// Digests from Python's hashlib.sha256 over the byte layout assembled by hand with struct.pack.
constexpr char kRoot1234[] = "65a73aeec7de373d87d0bb665fb1b7e9c490f83287b644f3ea58f3eea1ee271f";
constexpr char kChained5678[] = "9f99734c64c898db6698530d61968eeba422fe1f4f044203644087f9ec65e01c";
constexpr char kRoot1234EmptyExtra[] =
    "e2c7d4fc085209dc7eff93dac4e7aa1900d0f21d91085a6257bf9d4810c66263";
constexpr char kChained5678TwoExtras[] =
    "c49bd6bd2b1c7a0bb612e104613f0195d827236d08e46158767f24782cbcfe6c";
constexpr char kRootNegative[] = "622a3564e4cac1b204cee2f38abac536dab551bed7b2dd530885047cb9d5de6f";
constexpr char kParentAbToken9[] =
    "67b57af6c5464ca267ef9b90ef62286704cf90bd9cbb9b7122e529f0e69bcf7b";
constexpr char kLongParent1234[] =
    "8f76271dee0210fe7c3b83ec62c0908016bee8001856a47149be76c9fe7c9855";
constexpr char kChainedEmptyPage[] =
    "2b61a9d8e58f00d7002fec0be32279b3ff6a5677151b9182965a9d2273900b48";

// Owns token pages and hands them out as the spans the hasher takes.
struct Pages {
  // Owns the token data that every span in spans points into.
  std::vector<Tokens> tokens;
  // A default copy of Pages would copy these spans still pointing into the source's vectors, so
  // instances are used where they are built.
  std::vector<std::span<const std::int32_t>> spans;

  explicit Pages(std::vector<Tokens> pages) : tokens(std::move(pages)) {
    // Runs only after tokens is fully moved in and is never resized later, so each inner vector's
    // buffer, and so each span, stays valid.
    for (const Tokens& page : tokens) spans.emplace_back(page);
  }
};

// Spans into owned and extras live only until ComputePrefixHashes returns strings. With the
// default empty extras, no page gets extra keys.
std::vector<std::string> Hash(const std::vector<Tokens>& pages, const std::string& parent,
                              const std::vector<Keys>& extras = {}) {
  const Pages owned(pages);
  // The range constructor turns each Keys vector into a span over its strings, so extra_spans[i]
  // is the key list for page i.
  std::vector<std::span<const std::string>> extra_spans(extras.begin(), extras.end());
  return ComputePrefixHashes(owned.spans, parent, extra_spans);
}

std::string Upper(std::string text) {
  // The cast to unsigned char keeps std::toupper defined for bytes above 0x7f.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct VectorCase {
  const char* name;
  std::vector<Tokens> pages;
  std::string parent;
  std::vector<Keys> extras;
  std::vector<std::string> expected;
};

TEST(PrefixHasher, MatchesIndependentlyComputedDigests) {
  // One more hex character than a digest holds; the table expects this unpaired trailing character
  // to be ignored.
  const std::string odd_parent = std::string(kRoot1234) + "f";
  // 64 plus 32 hex characters give a 48-byte parent, longer than the 32-byte digests the hasher
  // emits.
  const std::string long_parent = std::string(kRoot1234) + std::string(kChained5678, 32);
  // "a" has no complete hex pair and acts like the empty root. {{}} gives page 0 an empty key
  // list, which matches no extras, while {{""}} gives it one empty key, which changes the digest.
  // The explicit length 6 keeps the embedded zero byte and the 0xff byte inside the key.
  const std::vector<VectorCase> cases = {
      {"root parent", {{1, 2, 3, 4}}, "", {}, {kRoot1234}},
      {"chained parent", {{1, 2, 3, 4}, {5, 6, 7, 8}}, "", {}, {kRoot1234, kChained5678}},
      {"given parent", {{5, 6, 7, 8}}, kRoot1234, {}, {kChained5678}},
      {"upper-case parent", {{5, 6, 7, 8}}, Upper(kRoot1234), {}, {kChained5678}},
      {"trailing unpaired character ignored", {{5, 6, 7, 8}}, odd_parent, {}, {kChained5678}},
      {"one-character parent is the root", {{1, 2, 3, 4}}, "a", {}, {kRoot1234}},
      {"one-byte parent", {{9}}, "ab", {}, {kParentAbToken9}},
      {"parent longer than a digest", {{1, 2, 3, 4}}, long_parent, {}, {kLongParent1234}},
      {"one empty extra key", {{1, 2, 3, 4}}, "", {{""}}, {kRoot1234EmptyExtra}},
      {"empty extra-key list", {{1, 2, 3, 4}}, "", {{}}, {kRoot1234}},
      {"extra keys on the second page only",
       {{1, 2, 3, 4}, {5, 6, 7, 8}},
       "",
       {{}, {"lora-7", std::string("img:\x00\xff", 6)}},
       {kRoot1234, kChained5678TwoExtras}},
      {"pages past the extra-key list have none",
       {{1, 2, 3, 4}, {5, 6, 7, 8}},
       "",
       {{}},
       {kRoot1234, kChained5678}},
      {"negative and extreme tokens", {{-1, INT32_MIN, INT32_MAX, 0}}, "", {}, {kRootNegative}},
      {"page without tokens", {{}}, kRoot1234, {}, {kChainedEmptyPage}},
  };
  for (const VectorCase& c : cases) {
    // Compares the whole vector, so both the number of hashes and their order must match.
    EXPECT_EQ(Hash(c.pages, c.parent, c.extras), c.expected) << c.name;
  }
}

TEST(PrefixHasher, NoPagesGiveNoHashes) {
  // With no pages there is nothing to chain, so the parent cannot yield a hash on its own.
  EXPECT_TRUE(Hash({}, "").empty());
  EXPECT_TRUE(Hash({}, kRoot1234).empty());
}

TEST(PrefixHasher, HashesAreLowercaseHexOfADigest) {
  for (const std::string& hash : Hash({{7, 7}, {-3}, {0, 1, 2}}, "")) {
    // 64 hex characters are the 32 bytes of one digest.
    ASSERT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
  }
}

TEST(PrefixHasher, SharedPrefixGivesSharedHashesWhateverFollows) {
  const std::vector<std::string> a = Hash({{1, 2}, {3, 4}, {5, 6}}, "");
  const std::vector<std::string> b = Hash({{1, 2}, {3, 4}, {5, 7}}, "");
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[1], b[1]);
  // Only the last page differs, so only the last hash may change.
  EXPECT_NE(a[2], b[2]);
}

TEST(PrefixHasher, ChainMakesEarlierPagesMatter) {
  // Same last page, different history: the content hash must differ.
  EXPECT_NE(Hash({{1}, {9}}, "")[1], Hash({{2}, {9}}, "")[1]);
}

TEST(PrefixHasher, PageBoundariesAreHashed) {
  // The same tokens cut differently are different prefix pages.
  EXPECT_NE(Hash({{1, 2}, {3, 4}}, "")[1], Hash({{1}, {2, 3, 4}}, "")[1]);
}

TEST(AppendHexBytes, AppendsLowercasePairsHighNibbleFirst) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
  std::string out = "x:";
  // Each byte becomes two lowercase characters, high nibble first: 0xa5 gives "a5" and 0x0f gives
  // "0f". The output is appended after the existing "x:".
  AppendHexBytes(out, bytes, sizeof bytes);
  EXPECT_EQ(out, "x:000fa5ff10");
  // A zero length appends nothing and leaves the existing text untouched.
  AppendHexBytes(out, bytes, 0);
  EXPECT_EQ(out, "x:000fa5ff10");
}

class AdvancePrefixHashesTest : public ::testing::Test {
 protected:
  // Five full pages of three tokens each. all_ is the reference chain from the empty root with no
  // extra keys.
  Pages pages_{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {-1, -2, -3}, {0, 0, 0}}};
  std::vector<std::string> all_ = ComputePrefixHashes(pages_.spans, "");
};

TEST_F(AdvancePrefixHashesTest, FromTheRootEqualsComputingEverything) {
  // The range is half-open, first_page to last: 0 to 5 covers all five pages.
  EXPECT_EQ(AdvancePrefixHashes(pages_.spans, 0, "", 5), all_);
}

TEST_F(AdvancePrefixHashesTest, ContinuingAChainEqualsComputingEverything) {
  for (std::int32_t first = 1; first < 5; ++first) {
    for (std::int32_t last = first + 1; last <= 5; ++last) {
      const std::vector<std::string> expected(all_.begin() + first, all_.begin() + last);
      // Continuing needs the hash of page first-1 as the parent. The result covers pages first
      // through last-1 only.
      EXPECT_EQ(AdvancePrefixHashes(pages_.spans, first, all_[first - 1], last), expected)
          << first << ".." << last;
    }
  }
  // Pieces chained one after another rebuild the whole chain.
  std::vector<std::string> rebuilt = AdvancePrefixHashes(pages_.spans, 0, "", 2);
  // Splitting at page 2 and passing the last hash of the first piece as the parent reproduces the
  // single full computation.
  const std::vector<std::string> rest = AdvancePrefixHashes(pages_.spans, 2, rebuilt.back(), 5);
  rebuilt.insert(rebuilt.end(), rest.begin(), rest.end());
  EXPECT_EQ(rebuilt, all_);
}

TEST_F(AdvancePrefixHashesTest, RejectsBadRangesInCheckOrder) {
  struct Case {
    std::int32_t first;
    std::int32_t last;
    const char* message;
  };
  // The cases pin the check order. -1..-5 reports the sign before the empty range, and 7..6
  // reports emptiness before the bounds. A last past the five pages fails the bounds check.
  const Case cases[] = {
      {-1, 3, "first_page must be >= 0"},
      {-1, -5, "first_page must be >= 0"},
      {2, 2, "hash range must be non-empty"},
      {3, 2, "hash range must be non-empty"},
      {7, 6, "hash range must be non-empty"},
      {0, 6, "hash range exceeds the available full pages"},
      {5, 6, "hash range exceeds the available full pages"},
  };
  for (const Case& c : cases) {
    try {
      AdvancePrefixHashes(pages_.spans, c.first, "", c.last);
      ADD_FAILURE() << "no exception for " << c.first << ".." << c.last;
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      // rfind at position 0 tests for a prefix: the message must start with the given text
      // followed by " at ".
      EXPECT_EQ(text.rfind(std::string(c.message) + " at ", 0), 0u) << text;
      EXPECT_NE(text.find("prefix_hasher.cpp"), std::string::npos) << text;
    }
  }
}

TEST_F(AdvancePrefixHashesTest, LastPageAtTheEndIsAccepted) {
  // last equal to the page count is accepted, since the end is exclusive.
  EXPECT_EQ(AdvancePrefixHashes(pages_.spans, 4, all_[3], 5), std::vector<std::string>{all_[4]});
}

// The same pages laid end to end, with a partial page after them that is never hashed.
std::vector<std::int32_t> Flatten(const Pages& pages, std::size_t tail) {
  std::vector<std::int32_t> tokens;
  for (const Tokens& page : pages.tokens) tokens.insert(tokens.end(), page.begin(), page.end());
  // Two filler tokens after five three-token pages make 17 tokens. That is fewer than a sixth full
  // page, so they must never be hashed.
  tokens.insert(tokens.end(), tail, 42);
  return tokens;
}

TEST_F(AdvancePrefixHashesTest, AppendingFromTheTokensContinuesTheChain) {
  const std::vector<std::int32_t> tokens = Flatten(pages_, 2);
  for (std::int32_t known = 0; known < 5; ++known) {
    for (std::int32_t last = known + 1; last <= 5; ++last) {
      std::vector<std::string> hashes(all_.begin(), all_.begin() + known);
      // With 3 tokens per page the call appends hashes for pages known through last-1 after those
      // already present. An empty vector starts from the root.
      AppendPrefixHashes(hashes, tokens, 3, last);
      EXPECT_EQ(hashes, std::vector<std::string>(all_.begin(), all_.begin() + last))
          << known << ".." << last;
    }
  }
}

TEST_F(AdvancePrefixHashesTest, AppendingRejectsBadRangesAndKeepsTheHashes) {
  struct Case {
    std::int32_t known;
    std::int32_t last;
    const char* message;
  };
  // last at or below the count of hashes already held counts as empty. last 6 needs a sixth full
  // page, which the 17 tokens lack.
  const Case cases[] = {
      {0, 0, "hash range must be non-empty"},
      {2, 2, "hash range must be non-empty"},
      {3, 2, "hash range must be non-empty"},
      {0, 6, "hash range exceeds the available full pages"},
      {5, 6, "hash range exceeds the available full pages"},
  };
  const std::vector<std::int32_t> tokens = Flatten(pages_, 2);
  for (const Case& c : cases) {
    const std::vector<std::string> before(all_.begin(), all_.begin() + c.known);
    std::vector<std::string> hashes = before;
    try {
      AppendPrefixHashes(hashes, tokens, 3, c.last);
      ADD_FAILURE() << "no exception for " << c.known << ".." << c.last;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string(c.message) + " at ", 0), 0u) << e.what();
    }
    // A rejected call must leave the vector exactly as it was.
    EXPECT_EQ(hashes, before) << c.known << ".." << c.last;
  }
}

TEST(CacheKey, EveryFieldTakesPartInEquality) {
  const CacheKey base{0, 1, kRoot1234, 2};
  struct Case {
    const char* name;
    CacheKey other;
  };
  // Each case changes exactly one field of base, so every field must affect both equality and
  // CacheKeyHash.
  const Case cases[] = {
      {"reserved", {1, 1, kRoot1234, 2}},
      {"group_id", {0, 2, kRoot1234, 2}},
      {"content_hash", {0, 1, kChained5678, 2}},
      {"page_offset", {0, 1, kRoot1234, 3}},
  };
  EXPECT_EQ(base, (CacheKey{0, 1, kRoot1234, 2}));
  EXPECT_EQ(CacheKeyHash{}(base), CacheKeyHash{}(CacheKey{0, 1, kRoot1234, 2}));
  std::unordered_set<CacheKey, CacheKeyHash> set{base};
  for (const Case& c : cases) {
    EXPECT_NE(base, c.other) << c.name;
    // Holds for these particular values; it is not a general guarantee that keys differing in one
    // field get different hashes.
    EXPECT_NE(CacheKeyHash{}(base), CacheKeyHash{}(c.other)) << c.name;
    EXPECT_TRUE(set.insert(c.other).second) << c.name;
  }
  EXPECT_FALSE(set.insert(base).second);
  // The base key plus four distinct variants; the repeated insert of base added nothing.
  EXPECT_EQ(set.size(), 5u);
}

TEST(CacheKey, DefaultsToReservedZero) {
  const CacheKey key{};
  EXPECT_EQ(key.reserved, 0u);
  // Value-initialisation leaves every field zero and content_hash empty.
  EXPECT_EQ(key, (CacheKey{0, 0, "", 0}));
}

TEST(CacheKey, HashCombinesFieldsWithTheSignOfTheOffset) {
  // The offset is widened with its sign before it is combined.
  const CacheKey key{3, 7, kRoot1234, -1};
  // Rebuilds the expected value step by step: start from reserved, then mix in group_id, std::hash
  // of content_hash and the offset with the same combine step. An offset of -1 widened with its
  // sign is all ones in 64 bits, where widening without the sign would give only 0xffffffff.
  std::uint64_t h = 3;
  h ^= 7u + 0x9e3779b9ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::string>{}(kRoot1234) + 0x9e3779b9ull + (h << 6) + (h >> 2);
  h ^= 0xffffffffffffffffull + 0x9e3779b9ull + (h << 6) + (h >> 2);
  EXPECT_EQ(CacheKeyHash{}(key), h);
}

}  // namespace
}  // namespace vantrel
