#pragma once

#include <cstdint>
#include <deque>

namespace vantrel {

class ReqPoolAllocator;

// Move-only owner of one request-pool slot; gives the slot back when destroyed or overwritten.
// The allocator must outlive the handle.
class ReqPoolIndex {
 public:
  ReqPoolIndex() noexcept = default;
  ReqPoolIndex(std::int32_t slot, ReqPoolAllocator* allocator) noexcept;
  ReqPoolIndex(const ReqPoolIndex&) = delete;
  ReqPoolIndex& operator=(const ReqPoolIndex&) = delete;
  ReqPoolIndex(ReqPoolIndex&& other) noexcept;
  ReqPoolIndex& operator=(ReqPoolIndex&& other);
  ~ReqPoolIndex();

  // Whether the handle owns a slot (it has an allocator to return it to).
  bool valid() const noexcept { return allocator_ != nullptr; }
  // The owned slot; -1 for an empty handle.
  std::int32_t slot() const noexcept { return slot_; }

 private:
  std::int32_t slot_ = -1;
  ReqPoolAllocator* allocator_ = nullptr;
};

// Hands out request-pool slots 1..capacity, first in, first out, so a returned slot is reused
// only after every slot that was free before it.
class ReqPoolAllocator {
 public:
  explicit ReqPoolAllocator(std::int32_t capacity);
  // Handles point at the allocator, so it stays where it was built.
  ReqPoolAllocator(const ReqPoolAllocator&) = delete;
  ReqPoolAllocator& operator=(const ReqPoolAllocator&) = delete;

  // Takes the front free slot; throws std::runtime_error when none is left.
  [[nodiscard]] ReqPoolIndex Allocate();
  // Puts a slot at the back of the free queue. Unchecked: only handles call it.
  void deallocate(std::int32_t slot);

  int AvailableSlots() const noexcept { return static_cast<int>(free_slots_.size()); }
  int Size() const noexcept { return capacity_; }

 private:
  std::int32_t capacity_;
  std::deque<std::int32_t> free_slots_;
};

}  // namespace vantrel
