#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace vantrel::bench {

// A 64-character content hash, as the index holds them: the SHA-256 digest, in lowercase hex, of
// `prefix`, a NUL byte and the 8 bytes of `n`, so distinct (prefix, n) pairs give distinct
// hashes (prefixes hold no NUL byte).
inline std::string ContentHash(const std::string& prefix, uint64_t n) {
  std::string message = prefix;
  message.push_back('\0');
  for (int i = 0; i < 8; ++i) {
    message.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
          1 ||
      length != 32) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hash;
  hash.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    hash.push_back(kHex[digest[i] >> 4]);
    hash.push_back(kHex[digest[i] & 0xf]);
  }
  return hash;
}

// Content hashes of (`prefix`, 0) to (`prefix`, n - 1).
inline std::vector<std::string> MakeHashes(int n, const std::string& prefix) {
  std::vector<std::string> hashes;
  hashes.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    hashes.push_back(ContentHash(prefix, static_cast<uint64_t>(i)));
  }
  return hashes;
}

// Nanoseconds per item over the run, for `items` items an iteration.
inline benchmark::Counter NsPerItem(const benchmark::State& state, int64_t items) {
  return benchmark::Counter(static_cast<double>(state.iterations() * items),
                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Skips the benchmark with an error unless the index holds exactly the pages it claims: a
// benchmark that merged or lost pages on setup measures something else than it says.
inline bool IndexHolds(benchmark::State& state, std::size_t actual, std::size_t claimed) {
  if (actual == claimed) {
    return true;
  }
  const std::string message = "index holds " + std::to_string(actual) + " pages, not the " +
                              std::to_string(claimed) + " claimed";
  state.SkipWithError(message.c_str());
  return false;
}

}  // namespace vantrel::bench
