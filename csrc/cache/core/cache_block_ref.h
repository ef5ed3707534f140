#pragma once

#include <cstdint>
#include <utility>

#include "cache/core/cache_block_location.h"

namespace vantrel {

class BlockPool;
class PrefixCacheIndex;

// Identity of one occupied page: its pool and its place there.
class CacheBlock {
 public:
  CacheBlock() noexcept = default;
  CacheBlock(BlockPool* pool, CacheBlockLocation location) noexcept
      : pool_(pool), location_(location) {}

  BlockPool* pool() const noexcept { return pool_; }
  const CacheBlockLocation& location() const noexcept { return location_; }

 private:
  BlockPool* pool_ = nullptr;
  CacheBlockLocation location_;
};

// Told when a watched page's count moves between 1 and 2. The prefix index watches the pages it
// holds one handle of, so that it knows which of them nothing else holds (unpinned) without
// looking at every entry. Called synchronously from inside the handle operation; must not throw
// and must not change the page's count.
class PinWatcher {
 public:
  virtual void PinChanged(const CacheBlock& block, bool pinned) noexcept = 0;

 protected:
  PinWatcher() = default;
  PinWatcher(const PinWatcher&) = default;
  PinWatcher& operator=(const PinWatcher&) = default;
  ~PinWatcher() = default;
};

namespace internal_cache_block_ref {

// Shared control record of one occupied page. Records live in their pool's slab: when the
// count reaches zero the page goes back to the pool first, then the record is recycled.
class CacheBlockControl {
 public:
  CacheBlockControl() noexcept = default;
  CacheBlockControl(const CacheBlockControl&) = delete;
  CacheBlockControl& operator=(const CacheBlockControl&) = delete;

  // Starts the record's life with count 1 and no watcher.
  void init(BlockPool* pool, CacheBlockLocation location) noexcept {
    block_ = CacheBlock(pool, location);
    count_ = 1;
    watcher_ = nullptr;
  }

  void retain() noexcept;
  void release() noexcept;
  bool isOwnedBy(const BlockPool& pool) const noexcept { return block_.pool() == &pool; }
  uint32_t count() const noexcept { return count_; }
  const CacheBlock& block() const noexcept { return block_; }
  PinWatcher* watcher() const noexcept { return watcher_; }
  void setWatcher(PinWatcher* watcher) noexcept { watcher_ = watcher; }

 private:
  CacheBlock block_;
  uint32_t count_ = 0;
  PinWatcher* watcher_ = nullptr;
};

}  // namespace internal_cache_block_ref

// Counted handle to one occupied page. An empty handle stands for the null page.
class CacheBlockRef {
 public:
  CacheBlockRef() noexcept = default;
  CacheBlockRef(const CacheBlockRef& other) noexcept : control_(other.control_) {
    if (control_ != nullptr) {
      control_->retain();
    }
  }
  CacheBlockRef(CacheBlockRef&& other) noexcept
      : control_(std::exchange(other.control_, nullptr)) {}
  CacheBlockRef& operator=(const CacheBlockRef& other) noexcept {
    if (this != &other) {
      CacheBlockRef copy(other);
      swap(copy);
    }
    return *this;
  }
  CacheBlockRef& operator=(CacheBlockRef&& other) noexcept {
    if (this != &other) {
      reset();
      control_ = std::exchange(other.control_, nullptr);
    }
    return *this;
  }
  ~CacheBlockRef() { reset(); }

  void reset() noexcept {
    if (control_ != nullptr) {
      std::exchange(control_, nullptr)->release();
    }
  }
  void swap(CacheBlockRef& other) noexcept { std::swap(control_, other.control_); }
  uint32_t use_count() const noexcept { return control_ == nullptr ? 0 : control_->count(); }
  bool IsOwnedBy(const BlockPool& pool) const noexcept {
    return control_ != nullptr && control_->isOwnedBy(pool);
  }
  const CacheBlock* operator->() const noexcept { return &control_->block(); }
  const CacheBlock& operator*() const noexcept { return control_->block(); }
  explicit operator bool() const noexcept { return control_ != nullptr; }
  // Starts loading the page's record: a walk over many handles, whose records lie apart, asks
  // for them ahead of reading them.
  void Prefetch() const noexcept { __builtin_prefetch(control_); }

 private:
  friend class BlockPool;
  // The index registers itself as the watcher of the pages it holds.
  friend class PrefixCacheIndex;
  internal_cache_block_ref::CacheBlockControl* control() const noexcept { return control_; }

  // Adopts a record whose count is already 1; only the pool creates records.
  explicit CacheBlockRef(internal_cache_block_ref::CacheBlockControl* adopted) noexcept
      : control_(adopted) {}

  internal_cache_block_ref::CacheBlockControl* control_ = nullptr;
};

}  // namespace vantrel
