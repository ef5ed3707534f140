#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel {

// Uses up the oldest of a request's stale results for a result that came; false when none is
// owed. An empty result does not answer a prefill worker's final chunk, which only the result
// with its first token does.
bool ConsumeStaleResult(std::vector<bool>& stale, bool carries_tokens);

// The stale results of requests that ended with forwards in flight, kept by request id once
// the request is gone: a request submitted later under the same id takes them over and waits
// for them, so that none is taken for one of its own forwards. Bounded, the oldest going first:
// a caller that neither answers them nor uses the id again would grow it for ever.
class StaleResultsById {
 public:
  explicit StaleResultsById(std::size_t capacity) : capacity_(capacity) {}

  void Keep(const std::string& request_id, std::vector<bool> results);
  // A result under an id that no request holds: whether it was owed (and is used up).
  bool Consume(const std::string& request_id, bool carries_tokens);
  // The results still owed under the id, handed to a new request; none are kept after.
  std::vector<bool> TakeOver(const std::string& request_id);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    uint64_t seq = 0;
    std::vector<bool> results;
  };
  // Drops the entries past the capacity, oldest first, and the queue's dead slots.
  void trim();

  std::size_t capacity_;
  uint64_t next_seq_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  // Ids in the order they were kept, with the sequence number of the entry each slot is for.
  std::deque<std::pair<std::string, uint64_t>> order_;
};

}  // namespace vantrel
