#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantrel {

// The prefix pages that refused admissions probed, by content hash. A page of such a hash
// entering or leaving a tier could change what the probe finds, so it marks every refusal that
// read the hash as stale. Hashes are kept as 64-bit digests of the content hash: two contents
// with one digest mark each other's refusals, which costs only a repeated probe.
class PrefixWatch {
 public:
  // One refusal's hold on the hashes it watches, given back when the ticket goes.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    // Whether a watched hash changed since the ticket was taken; an empty ticket always has.
    bool Stale() const;

   private:
    friend class PrefixWatch;
    Ticket(PrefixWatch* watch, uint32_t slot) : watch_(watch), slot_(slot) {}
    void release() noexcept;

    PrefixWatch* watch_ = nullptr;
    uint32_t slot_ = 0;
  };

  PrefixWatch() = default;
  PrefixWatch(const PrefixWatch&) = delete;
  PrefixWatch& operator=(const PrefixWatch&) = delete;

  Ticket Watch(std::span<const std::string> content_hashes);
  // A page of this content entered or left a tier.
  void Changed(std::string_view content_hash) {
    if (!by_digest_.empty()) {
      markStale(content_hash);
    }
  }
  // Changed for a content hash whose std::hash is `digest` (the same for its string and its
  // view), for callers that keep it.
  void ChangedDigest(uint64_t digest) {
    if (!by_digest_.empty()) {
      markStaleDigest(digest);
    }
  }

 private:
  struct Watcher {
    std::vector<uint64_t> digests;
    bool stale = false;
  };

  void markStale(std::string_view content_hash);
  void markStaleDigest(uint64_t digest);
  void release(uint32_t slot) noexcept;

  std::unordered_map<uint64_t, std::vector<uint32_t>> by_digest_;
  std::vector<Watcher> watchers_;
  std::vector<uint32_t> free_slots_;
};

}  // namespace vantrel
