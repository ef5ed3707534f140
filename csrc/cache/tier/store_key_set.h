#pragma once

#include <cstddef>
#include <vector>

#include "cache/prefix/cache_key.h"
#include "cache/prefix/id_hash_table.h"

namespace vantrel {

// The keys one start of stores has seen, held by address with their CacheKeyHash: telling a
// repeated key costs a probe, with no copy of its text and no node per key. Kept between starts
// so that its room is reused; the keys must outlive each use.
class StoreKeySet {
 public:
  // Empties the set for a use of about `expected` keys.
  void clear(std::size_t expected) {
    table_.clear(expected);
    keys_.clear();
    hashes_.clear();
  }

  // False when an equal key is already in the set.
  bool insert(const CacheKey& key, std::size_t hash) {
    const auto matches = [&](IdHashTable::Id id) { return *keys_[id] == key; };
    if (table_.find(hash, matches) != IdHashTable::kNone) {
      return false;
    }
    const auto id = static_cast<IdHashTable::Id>(keys_.size());
    keys_.push_back(&key);
    hashes_.push_back(hash);
    table_.insert(id, hash, [&](IdHashTable::Id other) { return hashes_[other]; });
    return true;
  }

 private:
  IdHashTable table_;
  std::vector<const CacheKey*> keys_;
  std::vector<std::size_t> hashes_;
};

}  // namespace vantrel
