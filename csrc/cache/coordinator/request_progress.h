#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cache/prefix/cache_boundary_kind.h"

namespace vantrel {

// Which of a request's pages to publish; the scheduler fills it, the cache only reads it.
struct CompletedPages {
  // Content hashes of every complete prefix page of the request, from page 0.
  std::span<const std::string> page_hashes;
  // Index into page_hashes of the first prefix page not published before.
  int32_t first_unpublished_page = 0;
  CacheBoundaryKind boundary_kind = CacheBoundaryKind::kInterior;
  // Replaces boundary_kind for recurrent-state groups when engaged.
  std::optional<CacheBoundaryKind> state_boundary_kind;
  // Queue every group's newly indexed pages for the host tier (subject to write-through).
  bool store_on_publish = false;
  // Token positions of the recurrent-state checkpoints the request has materialized.
  std::span<const int32_t> state_boundaries;
};

// What a request has completed so far.
struct RequestProgress {
  std::optional<CompletedPages> completed_pages;
  // Tokens the request has computed; sliding windows are applied at this count.
  std::optional<int32_t> computed_tokens;
};

}  // namespace vantrel
