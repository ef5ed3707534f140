/*
 * Keeps, per request id, the flags of results still owed, uses them up one by one as results
 * arrive, and bounds the map in the order the entries were kept. Keep gives each entry a fresh
 * sequence number and a queue slot. Consume and TakeOver drop entries without touching the queue,
 * so trim treats a slot whose sequence no longer matches the map as dead.
 */
#include "scheduler/stale_results.h"

#include <algorithm>

namespace vantrel {

bool ConsumeStaleResult(std::vector<bool>& stale, bool carries_tokens) {
  if (stale.empty()) {
    return false;
  }
  // A result without tokens uses up only a front flag that is false. With stale = {true} and
  // carries_tokens false, it returns true and leaves {true}.
  if (carries_tokens || !stale.front()) {
    stale.erase(stale.begin());
  }
  return true;
}

void StaleResultsById::Keep(const std::string& request_id, std::vector<bool> results) {
  if (results.empty()) {
    return;
  }
  const uint64_t seq = next_seq_++;
  // Replacing an earlier entry under the same id leaves that entry's slot with an outdated
  // sequence, so it counts as dead.
  entries_.insert_or_assign(request_id, Entry{seq, std::move(results)});
  order_.emplace_back(request_id, seq);
  trim();
}

bool StaleResultsById::Consume(const std::string& request_id, bool carries_tokens) {
  const auto it = entries_.find(request_id);
  if (it == entries_.end()) {
    return false;
  }
  const bool owed = ConsumeStaleResult(it->second.results, carries_tokens);
  if (it->second.results.empty()) {
    entries_.erase(it);
  }
  return owed;
}

std::vector<bool> StaleResultsById::TakeOver(const std::string& request_id) {
  const auto it = entries_.find(request_id);
  if (it == entries_.end()) {
    return {};
  }
  std::vector<bool> results = std::move(it->second.results);
  entries_.erase(it);
  return results;
}

void StaleResultsById::trim() {
  const auto live = [this](const std::pair<std::string, uint64_t>& slot) {
    const auto it = entries_.find(slot.first);
    return it != entries_.end() && it->second.seq == slot.second;
  };
  // Pops dead slots at the front, and also live ones, erasing their entries, while the map is over
  // capacity.
  while (!order_.empty() && (entries_.size() > capacity_ || !live(order_.front()))) {
    if (live(order_.front())) {
      entries_.erase(order_.front().first);
    }
    order_.pop_front();
  }
  // Slots of entries used up behind a live one stay until the queue holds twice the entries.
  if (order_.size() > 2 * entries_.size() + 16) {
    std::erase_if(order_, [&](const auto& slot) { return !live(slot); });
  }
}

}  // namespace vantrel
