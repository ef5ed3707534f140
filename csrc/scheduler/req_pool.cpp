/*
 * Request-pool slots are handed out and given back by two cooperating types. The allocator fills a
 * first-in, first-out deque with slots 1..capacity, and Allocate pops the front slot and wraps it
 * in a handle that points back at the allocator. The handle's destructor, or a move assignment
 * over it, pushes its slot onto the back of that deque. A moved-from handle is left with slot -1
 * and no allocator, so it gives nothing back.
 */
#include "scheduler/req_pool.h"

#include <stdexcept>
#include <string>

namespace vantrel {

ReqPoolIndex::ReqPoolIndex(std::int32_t slot, ReqPoolAllocator* allocator) noexcept
    : slot_(slot), allocator_(allocator) {}

ReqPoolIndex::ReqPoolIndex(ReqPoolIndex&& other) noexcept
    : slot_(other.slot_), allocator_(other.allocator_) {
  // Emptying the source keeps its destructor from returning the same slot a second time.
  other.slot_ = -1;
  other.allocator_ = nullptr;
}

ReqPoolIndex& ReqPoolIndex::operator=(ReqPoolIndex&& other) {
  if (this == &other) {
    return *this;
  }
  // Returning first keeps both handles intact if the free queue cannot grow.
  if (allocator_ != nullptr) {
    allocator_->deallocate(slot_);
  }
  slot_ = other.slot_;
  allocator_ = other.allocator_;
  other.slot_ = -1;
  other.allocator_ = nullptr;
  return *this;
}

ReqPoolIndex::~ReqPoolIndex() {
  if (allocator_ != nullptr) {
    allocator_->deallocate(slot_);
  }
}

ReqPoolAllocator::ReqPoolAllocator(std::int32_t capacity) : capacity_(capacity) {
  // Counted in 64 bits: at the largest capacity the slot after the last would overflow.
  for (std::int64_t slot = 1; slot <= capacity; ++slot) {
    free_slots_.push_back(static_cast<std::int32_t>(slot));
  }
}

// Nothing is handed out when empty: the message carries the capacity so the exhaustion can be
// sized.
ReqPoolIndex ReqPoolAllocator::Allocate() {
  if (free_slots_.empty()) {
    throw std::runtime_error(
        "ReqPoolAllocator::Allocate: no request pool slots available; capacity=" +
        std::to_string(capacity_));
  }
  const std::int32_t slot = free_slots_.front();
  free_slots_.pop_front();
  return ReqPoolIndex(slot, this);
}

void ReqPoolAllocator::deallocate(std::int32_t slot) { free_slots_.push_back(slot); }

}  // namespace vantrel
