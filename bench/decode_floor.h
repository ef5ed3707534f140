#pragma once

// The least a steady decode step must do per request, written as plainly as it can be done
// (flat buffers, one string hash map, intrusive lists): the yardstick the scheduler's decode
// cycle is measured against. Per request and step it looks the request up by id and appends
// its token; tests a spare-slot counter and, when a page is needed, takes one per group from a
// free list and notes it for zeroing; writes the request's row of page ids, per group, into a
// flat batch buffer padded to the widest row. Per completed page it hashes the page as the
// prefix hasher does (SHA-256 over the parent digest and the page's tokens), hexes the digest
// and inserts it into a hash map with an LRU stamp; with a sliding-window group it also drops
// the page that left the window and refreshes the window's pages in an LRU list.

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "scheduler/request.h"

namespace vantrel::bench {

// What the model reports for one request of the step: its id and the token it produced.
struct FloorReport {
  std::string request_id;
  int32_t token = 0;
};

class DecodeFloor {
 public:
  static constexpr int32_t kPageTokens = 16;
  static constexpr int32_t kNullPage = 0;

  // `specs`: the requests in decode, their prompts already computed. `window_tokens` of 0: one
  // full-attention group; otherwise a second group that keeps that many tokens. Storage is
  // reserved for `decode_steps` steps, so that nothing the step touches reallocates.
  DecodeFloor(const std::vector<RequestSpec>& specs, int32_t window_tokens, int32_t decode_steps)
      : groups_(window_tokens > 0 ? 2 : 1), window_pages_(window_tokens / kPageTokens) {
    const std::size_t per_request =
        static_cast<std::size_t>((specs.empty() ? 0 : specs.front().tokens.size()) +
                                 static_cast<std::size_t>(decode_steps)) /
            kPageTokens +
        2;
    const std::size_t pages = 1 + specs.size() * per_request * static_cast<std::size_t>(groups_);
    free_pages_.reserve(pages);
    for (std::size_t page = pages - 1; page > 0; --page) {
      free_pages_.push_back(static_cast<int32_t>(page));
    }
    lru_prev_.assign(pages, kNullPage);
    lru_next_.assign(pages, kNullPage);
    cached_.reserve(specs.size() * per_request);
    by_id_.reserve(specs.size());
    requests_.resize(specs.size());
    batch_.reserve(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
      admit(specs[i], requests_[i], decode_steps);
      by_id_.emplace(specs[i].request_id, static_cast<uint32_t>(i));
    }
    for (int g = 0; g < groups_; ++g) {
      flat_[g].reserve(specs.size() * per_request);
      to_zero_[g].reserve(specs.size());
    }
  }

  // One decode step over the model's reports of the previous one. Out of line, so that a
  // profiler can count it alone (callgrind's --toggle-collect=*DecodeFloor*Step*).
  [[gnu::noinline]] void Step(std::span<const FloorReport> reports) {
    ++stamp_;
    batch_.clear();
    for (int g = 0; g < groups_; ++g) {
      to_zero_[g].clear();
    }
    std::size_t width = 0;
    for (const FloorReport& report : reports) {
      Request& request = requests_[by_id_.find(report.request_id)->second];
      if (request.spare == 0) {
        for (int g = 0; g < groups_; ++g) {
          const int32_t page = takePage();
          request.rows[g].push_back(page);
          to_zero_[g].push_back(page);
        }
        if (groups_ == 2) {
          pushFront(request.rows[1].back());
        }
        request.spare = kPageTokens;
      }
      --request.spare;
      request.tokens.push_back(report.token);
      if (request.tokens.size() % kPageTokens == 0) {
        completePage(request);
      }
      width = std::max(width, request.rows[0].size());
      batch_.push_back(&request);
    }
    for (int g = 0; g < groups_; ++g) {
      std::vector<int32_t>& flat = flat_[g];
      flat.resize(batch_.size() * width);
      int32_t* out = flat.data();
      for (const Request* request : batch_) {
        const std::vector<int32_t>& row = request->rows[g];
        std::memcpy(out, row.data(), row.size() * sizeof(int32_t));
        std::fill(out + row.size(), out + width, kNullPage);
        out += width;
      }
    }
  }

  // The batch of the last step, for a check that it did its work.
  const std::vector<int32_t>& FlatRows(int group) const { return flat_[group]; }
  std::size_t CachedPages() const { return cached_.size(); }

  // Content hash of a page after `parent` (empty for a request's first page), byte for byte
  // what the prefix hasher hashes: a length-prefixed parent digest, then the length-prefixed
  // little-endian tokens.
  static void HashPage(std::span<const unsigned char> parent, const int32_t* tokens,
                       unsigned char* digest) {
    unsigned char message[8 + SHA256_DIGEST_LENGTH + 4 * kPageTokens];
    std::size_t size = 0;
    const auto put32 = [&](uint32_t value) {
      std::memcpy(message + size, &value, 4);
      size += 4;
    };
    put32(static_cast<uint32_t>(parent.size()));
    if (!parent.empty()) {  // a first page's parent may be a null span
      std::memcpy(message + size, parent.data(), parent.size());
      size += parent.size();
    }
    put32(kPageTokens);
    std::memcpy(message + size, tokens, 4 * kPageTokens);
    size += 4 * kPageTokens;
    // The low-level calls the prefix hasher makes: the one-shot SHA256() of OpenSSL 3 fetches
    // the algorithm and allocates a context on every call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, message, size);
    SHA256_Final(digest, &context);
#pragma GCC diagnostic pop
  }

  static std::string Hex(const unsigned char* digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(2 * SHA256_DIGEST_LENGTH, '\0');
    for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
      hex[2 * i] = kHex[digest[i] >> 4];
      hex[2 * i + 1] = kHex[digest[i] & 0xf];
    }
    return hex;
  }

 private:
  struct Request {
    std::vector<int32_t> tokens;
    std::array<std::vector<int32_t>, 2> rows;  // page ids per group; the window's start null
    int32_t spare = 0;                         // token slots left in the last page
    std::array<unsigned char, SHA256_DIGEST_LENGTH> parent{};  // digest of the last full page
  };

  struct CachedPage {
    std::array<int32_t, 2> pages{};
    uint64_t stamp = 0;
  };

  // Gives a request its prompt's pages, cached as the prompt's prefill left them.
  void admit(const RequestSpec& spec, Request& request, int32_t decode_steps) {
    request.tokens.reserve(spec.tokens.size() + static_cast<std::size_t>(decode_steps));
    request.tokens = spec.tokens;
    const std::size_t pages = (spec.tokens.size() + kPageTokens - 1) / kPageTokens;
    for (int g = 0; g < groups_; ++g) {
      request.rows[g].reserve(pages + static_cast<std::size_t>(decode_steps / kPageTokens) + 2);
      for (std::size_t p = 0; p < pages; ++p) {
        request.rows[g].push_back(takePage());
      }
    }
    request.spare = static_cast<int32_t>(pages * kPageTokens - spec.tokens.size());
    const std::size_t full = spec.tokens.size() / kPageTokens;
    for (std::size_t p = 0; p < full; ++p) {
      hashInto(request, p, p == 0 ? 0 : SHA256_DIGEST_LENGTH);
    }
    if (groups_ == 2) {
      std::vector<int32_t>& window = request.rows[1];
      const std::size_t kept = std::min(window.size(), static_cast<std::size_t>(window_pages_));
      for (std::size_t p = 0; p + kept < window.size(); ++p) {
        free_pages_.push_back(window[p]);
        window[p] = kNullPage;
      }
      for (std::size_t p = window.size() - kept; p < window.size(); ++p) {
        pushFront(window[p]);
      }
    }
  }

  // The page that the request's last token completed.
  void completePage(Request& request) {
    const std::size_t page = request.tokens.size() / kPageTokens - 1;
    hashInto(request, page, SHA256_DIGEST_LENGTH);
    if (groups_ == 2) {
      std::vector<int32_t>& window = request.rows[1];
      // The next token's window starts in page `page + 1 - window_pages_`.
      if (page >= static_cast<std::size_t>(window_pages_)) {
        int32_t& left = window[page - static_cast<std::size_t>(window_pages_)];
        if (left != kNullPage) {
          unlink(left);
          free_pages_.push_back(left);
          left = kNullPage;
        }
      }
      for (std::size_t p = page + 1 > static_cast<std::size_t>(window_pages_)
                               ? page + 1 - static_cast<std::size_t>(window_pages_)
                               : 0;
           p < window.size(); ++p) {
        unlink(window[p]);
        pushFront(window[p]);
      }
    }
  }

  void hashInto(Request& request, std::size_t page, std::size_t parent_size) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    HashPage(std::span(request.parent.data(), parent_size),
             request.tokens.data() + page * kPageTokens, digest);
    std::memcpy(request.parent.data(), digest, SHA256_DIGEST_LENGTH);
    CachedPage& cached = cached_[Hex(digest)];
    for (int g = 0; g < groups_; ++g) {
      cached.pages[static_cast<std::size_t>(g)] = request.rows[g][page];
    }
    cached.stamp = stamp_;
  }

  int32_t takePage() {
    if (free_pages_.empty()) {
      std::abort();  // sized for the run in the constructor
    }
    const int32_t page = free_pages_.back();
    free_pages_.pop_back();
    return page;
  }

  // The LRU list of window pages: intrusive over page ids, page 0 its head sentinel.
  void pushFront(int32_t page) {
    const int32_t first = lru_next_[kNullPage];
    lru_next_[page] = first;
    lru_prev_[page] = kNullPage;
    lru_prev_[first] = page;
    lru_next_[kNullPage] = page;
  }
  void unlink(int32_t page) {
    lru_next_[lru_prev_[page]] = lru_next_[page];
    lru_prev_[lru_next_[page]] = lru_prev_[page];
  }

  int groups_;
  int32_t window_pages_;
  uint64_t stamp_ = 0;
  std::vector<Request> requests_;
  std::unordered_map<std::string, uint32_t> by_id_;
  std::vector<int32_t> free_pages_;
  std::vector<int32_t> lru_prev_;
  std::vector<int32_t> lru_next_;
  std::unordered_map<std::string, CachedPage> cached_;
  std::vector<Request*> batch_;
  std::array<std::vector<int32_t>, 2> flat_;
  std::array<std::vector<int32_t>, 2> to_zero_;
};

}  // namespace vantrel::bench
