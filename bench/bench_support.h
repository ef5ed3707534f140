#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::bench {

// A 64-character content hash, as the index holds them: `prefix`, then `n`, then zeros.
inline std::string ContentHash(const std::string& prefix, uint64_t n) {
  std::string hash = prefix + std::to_string(n);
  hash.resize(64, '0');
  return hash;
}

// Content hashes `prefix`0 to `prefix`(n - 1).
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

}  // namespace vantrel::bench
