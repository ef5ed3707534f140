#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "cache/prefix/prefix_hasher.h"

namespace vantrel {
namespace {

constexpr std::size_t kPromptTokens = 32768;

// A prompt cut into full prefix pages, plus the exact byte string each page's digest covers,
// so that the raw baselines hash byte for byte what the hasher hashes.
struct PromptInput {
  std::vector<std::int32_t> tokens;
  std::vector<std::span<const std::int32_t>> pages;
  std::vector<unsigned char> messages;
  std::vector<std::size_t> message_offsets;  // one past the last page too

  explicit PromptInput(std::size_t granularity) : tokens(kPromptTokens) {
    std::uint32_t state = 12345;
    for (std::int32_t& token : tokens) {
      state = state * 1664525u + 1013904223u;
      token = static_cast<std::int32_t>(state % 152064u);
    }
    for (std::size_t start = 0; start + granularity <= tokens.size(); start += granularity) {
      pages.emplace_back(tokens.data() + start, granularity);
    }
    const std::vector<std::string> hashes = ComputePrefixHashes(pages, "");
    auto put32 = [this](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) messages.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    for (std::size_t i = 0; i < pages.size(); ++i) {
      message_offsets.push_back(messages.size());
      if (i == 0) {
        put32(0);
      } else {
        put32(32);
        for (std::size_t b = 0; b < 32; ++b) {
          messages.push_back(
              static_cast<unsigned char>(std::stoi(hashes[i - 1].substr(2 * b, 2), nullptr, 16)));
        }
      }
      put32(static_cast<std::uint32_t>(pages[i].size()));
      for (std::int32_t token : pages[i]) put32(static_cast<std::uint32_t>(token));
    }
    message_offsets.push_back(messages.size());
  }

  void Label(benchmark::State& state) const {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pages.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
  }
};

const PromptInput& Input(std::int64_t granularity) {
  static const PromptInput by16(16);
  static const PromptInput by256(256);
  return granularity == 16 ? by16 : by256;
}

void BM_ComputePrefixHashes(benchmark::State& state) {
  const PromptInput& input = Input(state.range(0));
  for (auto _ : state) {
    std::vector<std::string> hashes = ComputePrefixHashes(input.pages, "");
    benchmark::DoNotOptimize(hashes.data());
    benchmark::ClobberMemory();
  }
  input.Label(state);
}

// Raw cost: one one-shot SHA256() per page over that page's exact bytes.
void BM_RawSha256OneShotPerPage(benchmark::State& state) {
  const PromptInput& input = Input(state.range(0));
  std::vector<std::array<unsigned char, SHA256_DIGEST_LENGTH>> digests(input.pages.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < input.pages.size(); ++i) {
      const std::size_t begin = input.message_offsets[i];
      SHA256(input.messages.data() + begin, input.message_offsets[i + 1] - begin,
             digests[i].data());
    }
    benchmark::DoNotOptimize(digests.data());
    benchmark::ClobberMemory();
  }
  input.Label(state);
}

// Same per-page bytes through EVP with the digest fetched once and one reused context: the
// cheapest non-deprecated route, with no per-call algorithm lookup.
void BM_RawSha256EvpPerPage(benchmark::State& state) {
  const PromptInput& input = Input(state.range(0));
  std::vector<std::array<unsigned char, SHA256_DIGEST_LENGTH>> digests(input.pages.size());
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    for (std::size_t i = 0; i < input.pages.size(); ++i) {
      const std::size_t begin = input.message_offsets[i];
      EVP_DigestInit_ex2(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, input.messages.data() + begin, input.message_offsets[i + 1] - begin);
      EVP_DigestFinal_ex(ctx, digests[i].data(), nullptr);
    }
    benchmark::DoNotOptimize(digests.data());
    benchmark::ClobberMemory();
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  input.Label(state);
}

// Lower bound for reference only: all pages' bytes as one message (one padding block in all).
void BM_RawSha256OneShotAllBytes(benchmark::State& state) {
  const PromptInput& input = Input(state.range(0));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(input.messages.data(), input.messages.size(), digest);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  input.Label(state);
}

// Floor set by the return type alone: one 64-character string per page, made and dropped.
void BM_OutputStringsOnly(benchmark::State& state) {
  const PromptInput& input = Input(state.range(0));
  for (auto _ : state) {
    std::vector<std::string> hashes;
    hashes.reserve(input.pages.size());
    for (std::size_t i = 0; i < input.pages.size(); ++i) {
      std::string& hash = hashes.emplace_back();
      hash.reserve(64);
      hash.resize(64);
    }
    benchmark::DoNotOptimize(hashes.data());
    benchmark::ClobberMemory();
  }
  input.Label(state);
}

BENCHMARK(BM_ComputePrefixHashes)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSha256OneShotPerPage)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSha256EvpPerPage)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSha256OneShotAllBytes)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OutputStringsOnly)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel
