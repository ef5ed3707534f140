#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace vantrel {

// Values in insertion order, each under a small id that indexes its slot. A value keeps its
// address and id until it is erased; erased ids are reused. Slots come in chunks, so growth
// moves nothing and steady insertion and erasure allocate nothing.
template <typename T>
class SlotList {
 public:
  using Id = uint32_t;
  static constexpr Id kNone = ~Id{0};

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return list_->node(id_).value; }
    pointer operator->() const { return &list_->node(id_).value; }
    const_iterator& operator++() {
      id_ = list_->node(id_).next;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    Id id() const { return id_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.id_ == b.id_;
    }

   private:
    friend class SlotList;
    const_iterator(const SlotList* list, Id id) : list_(list), id_(id) {}
    const SlotList* list_ = nullptr;
    Id id_ = kNone;
  };

  SlotList() = default;
  SlotList(const SlotList&) = delete;
  SlotList& operator=(const SlotList&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return const_iterator(this, head_); }
  const_iterator end() const { return const_iterator(this, kNone); }

  const T& front() const { return node(head_).value; }
  const T& back() const { return node(tail_).value; }
  T& operator[](Id id) { return node(id).value; }
  const T& operator[](Id id) const { return node(id).value; }

  // Appends `value` after every live one and returns its id.
  Id push_back(T&& value) {
    Id id = kNone;
    if (!free_.empty()) {
      id = free_.back();
      free_.pop_back();
    } else {
      if (allocated_ % kChunk == 0) {
        chunks_.push_back(std::make_unique<Node[]>(kChunk));
      }
      id = allocated_++;
    }
    Node& slot = node(id);
    slot.value = std::move(value);
    slot.prev = tail_;
    slot.next = kNone;
    (tail_ == kNone ? head_ : node(tail_).next) = id;
    tail_ = id;
    ++size_;
    return id;
  }

  // Starts loading the value's slot, and with `neighbours` (once the slot is loaded) the slots
  // that erasing it writes.
  void prefetch(Id id, bool neighbours) const noexcept {
    const Node& slot = node(id);
    if (!neighbours) {
      __builtin_prefetch(&slot);
      __builtin_prefetch(reinterpret_cast<const char*>(&slot) + sizeof(Node) - 1);
      return;
    }
    if (slot.prev != kNone) {
      __builtin_prefetch(&node(slot.prev).next, 1);
    }
    if (slot.next != kNone) {
      __builtin_prefetch(&node(slot.next).prev, 1);
    }
  }

  // Unlinks the value and resets its slot to a default value.
  void erase(Id id) {
    Node& slot = node(id);
    (slot.prev == kNone ? head_ : node(slot.prev).next) = slot.next;
    (slot.next == kNone ? tail_ : node(slot.next).prev) = slot.prev;
    slot.value = T{};
    free_.push_back(id);
    --size_;
  }

 private:
  static constexpr Id kChunk = 256;

  struct Node {
    T value{};
    Id prev = kNone;
    Id next = kNone;
  };

  Node& node(Id id) { return chunks_[id / kChunk][id % kChunk]; }
  const Node& node(Id id) const { return chunks_[id / kChunk][id % kChunk]; }

  std::vector<std::unique_ptr<Node[]>> chunks_;
  std::vector<Id> free_;
  Id allocated_ = 0;
  Id head_ = kNone;
  Id tail_ = kNone;
  std::size_t size_ = 0;
};

}  // namespace vantrel
