/*
 * Counts the handles of each page. A watcher hears when a page gains a second holder or drops back
 * to one. The last release returns the slot to the pool and recycles the record.
 */
#include "cache/core/cache_block_ref.h"

#include <limits>

#include "cache/core/block_pool.h"
#include "common/check.h"

namespace vantrel {

namespace internal_cache_block_ref {

void CacheBlockControl::retain() noexcept {
  // Retaining at zero would revive a record already returned to the slab.
  FatalCheck(count_ >= 1 && count_ < std::numeric_limits<uint32_t>::max(),
             "cannot retain a destroyed or saturated CacheBlockControl");
  if (++count_ == 2 && watcher_ != nullptr) {
    watcher_->PinChanged(block_, true);
  }
}

void CacheBlockControl::release() noexcept {
  FatalCheck(count_ != 0, "CacheBlockControl release requires a live reference");
  if (--count_ == 0) {
    BlockPool* pool = block_.pool();
    FatalCheck(pool != nullptr, "CacheBlock requires a live BlockPool");
    pool->Release(block_.location());
    pool->recycleControl(this);
  } else if (count_ == 1 && watcher_ != nullptr) {
    watcher_->PinChanged(block_, false);
  }
}

}  // namespace internal_cache_block_ref
}  // namespace vantrel
