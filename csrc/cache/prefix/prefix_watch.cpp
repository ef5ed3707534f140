/*
 * Tracks which refused admissions read which content hashes, so that a later change to one of them
 * flags those refusals for a repeat probe. Watch takes a watcher slot, reusing a freed one before
 * growing, and lists the slot under each distinct digest. A change to a digest sets the stale flag
 * of every slot listed under it. A Ticket names its slot by index; destroying or overwriting the
 * ticket calls release, which unlists the slot, drops digests that have no watcher left and frees
 * the slot for reuse.
 */
#include "cache/prefix/prefix_watch.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace vantrel {

namespace {

uint64_t Digest(std::string_view content_hash) {
  return std::hash<std::string_view>{}(content_hash);
}

}  // namespace

PrefixWatch::Ticket::Ticket(Ticket&& other) noexcept
    : watch_(std::exchange(other.watch_, nullptr)), slot_(other.slot_) {}

PrefixWatch::Ticket& PrefixWatch::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    watch_ = std::exchange(other.watch_, nullptr);
    slot_ = other.slot_;
  }
  return *this;
}

bool PrefixWatch::Ticket::Stale() const {
  // Reads by index, which stays valid when watchers_ grows. A flag once set stays set until the
  // slot is handed out again.
  return watch_ == nullptr || watch_->watchers_[slot_].stale;
}

void PrefixWatch::Ticket::release() noexcept {
  if (watch_ != nullptr) {
    // The ticket is emptied before the slot is released, so a later Stale on it reports true.
    std::exchange(watch_, nullptr)->release(slot_);
  }
}

PrefixWatch::Ticket PrefixWatch::Watch(std::span<const std::string> content_hashes) {
  uint32_t slot = 0;
  if (free_slots_.empty()) {
    slot = static_cast<uint32_t>(watchers_.size());
    watchers_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  Watcher& watcher = watchers_[slot];
  // A reused slot may still carry the stale flag of its previous ticket.
  watcher.stale = false;
  watcher.digests.clear();
  watcher.digests.reserve(content_hashes.size());
  for (const std::string& hash : content_hashes) {
    const uint64_t digest = Digest(hash);
    std::vector<uint32_t>& slots = by_digest_[digest];
    // A prompt may repeat a digest; the watcher is listed once.
    if (slots.empty() || slots.back() != slot) {
      slots.push_back(slot);
      watcher.digests.push_back(digest);
    }
  }
  return Ticket(this, slot);
}

void PrefixWatch::markStale(std::string_view content_hash) {
  markStaleDigest(Digest(content_hash));
}

void PrefixWatch::markStaleDigest(uint64_t digest) {
  const auto found = by_digest_.find(digest);
  if (found == by_digest_.end()) {
    return;
  }
  for (const uint32_t slot : found->second) {
    watchers_[slot].stale = true;
  }
}

void PrefixWatch::release(uint32_t slot) noexcept {
  Watcher& watcher = watchers_[slot];
  for (const uint64_t digest : watcher.digests) {
    const auto found = by_digest_.find(digest);
    if (found == by_digest_.end()) {
      continue;
    }
    std::vector<uint32_t>& slots = found->second;
    if (const auto at = std::find(slots.begin(), slots.end(), slot); at != slots.end()) {
      *at = slots.back();
      slots.pop_back();
    }
    if (slots.empty()) {
      by_digest_.erase(found);
    }
  }
  watcher.digests.clear();
  free_slots_.push_back(slot);
}

}  // namespace vantrel
