#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cache/coordinator/prefix_probe.h"
#include "cache/core/block_table.h"
#include "cache/prefix/prefix_watch.h"
#include "common/check.h"
#include "common/type_name.h"
#include "fsm/forward_events.h"
#include "fsm/forward_states.h"
#include "scheduler/req_pool.h"
#include "scheduler/scheduler_config.h"
#include "scheduler/token_container.h"

namespace vantrel {

// A request as submitted.
struct RequestSpec {
  // Unique among live requests.
  std::string request_id;
  // Prompt token ids.
  std::vector<int32_t> tokens;
  // Limit of generated tokens.
  int32_t max_new_tokens = 0;
};

// The scheduler's record of one request from submission to removal. Its states point at its
// `tokens`, so it never changes address: it is neither copied nor moved once made.
struct Request {
  // No validation here: submission checks the RequestSpec first. Starts in Submitted in role Fused
  // and in Bootstrapping otherwise.
  Request(const RequestSpec& spec, int32_t prefix_granularity, Role role);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request(Request&&) = delete;
  Request& operator=(Request&&) = delete;

  std::string_view StateName() const;
  template <typename State>
  bool Is() const {
    return std::holds_alternative<State>(state);
  }

  // In Prefilling and PrefillDone the end of the window (an in-flight chunk counts as
  // computed); in Decoding every token but the last, which is the next input, and never less
  // than the prefill it follows.
  int32_t NumComputedTokens() const;

  // The resources of a forward state; null in the other states.
  fsm::ForwardResources* ForwardResourcesOrNull();

  // The accessors below throw std::logic_error outside the states that hold what they return.
  // Decoding is looked for first, inline: most lookups of a step are made in it.
  fsm::ForwardResources& forwardResources(const char* caller) {
    if (auto* decoding = std::get_if<fsm::Decoding>(&state)) {
      return decoding->resources;
    }
    return otherForwardResources(caller);
  }
  const fsm::ForwardResources& forwardResources(const char* caller) const {
    if (const auto* decoding = std::get_if<fsm::Decoding>(&state)) {
      return decoding->resources;
    }
    return otherForwardResources(caller);
  }
  // The same, with the calling function's name as the caller text.
  fsm::ForwardResources& forwardResources(SourceLocation caller = SourceLocation::current()) {
    if (auto* decoding = std::get_if<fsm::Decoding>(&state)) {
      return decoding->resources;
    }
    return otherForwardResources(caller);
  }
  const fsm::ForwardResources& forwardResources(
      SourceLocation caller = SourceLocation::current()) const {
    if (const auto* decoding = std::get_if<fsm::Decoding>(&state)) {
      return decoding->resources;
    }
    return otherForwardResources(caller);
  }
  std::vector<BlockTable>& BlockTablesRef();
  fsm::CacheProgress& CacheProgressRef();
  const fsm::CacheProgress& CacheProgress() const;
  const ReqPoolIndex& RequestPoolIndex() const;
  PrefillInfo CurrentPrefillInfo() const;
  int32_t ReserveNumTokensInNextScheduleEvent() const;

  // Moves the current state into the event's operator for it and takes the state it returns;
  // an operator that takes the state by reference changes it in place instead. A pair without
  // an operator throws std::logic_error and leaves the request unchanged.
  template <typename Event>
  requires(!std::is_lvalue_reference_v<Event>) void Apply(Event&& event) {
    std::visit(
        [&]<typename State>(State& current) {
          if constexpr (std::is_invocable_v<Event&, State&>) {
            static_assert(std::is_void_v<std::invoke_result_t<Event&, State&>>,
                          "an operator on a state reference changes it in place");
            event(current);
          } else if constexpr (std::is_invocable_v<Event&, State&&>) {
            setState(event(std::move(current)));
          } else {
            fsm::ThrowInvalidTransition(detail::TypeName<Event>(), detail::TypeName<State>());
          }
        },
        state);
  }

  // What only admission, retraction and the request's end read comes first; from `request_id`
  // on, what every decode step and every result reads, together with the state, so that a step
  // over many requests touches as few cache lines of each as it can.

  // Never changes.
  int32_t prompt_length = 0;
  int32_t max_new_tokens = 0;
  // Times capacity retraction took the request; a caller's retraction does not count.
  int32_t num_retractions = 0;
  // Content hashes of the request's first prefix pages, from page 0. Tokens are only ever
  // appended, so a hash once computed stays valid for the request's whole life.
  std::vector<std::string> prefix_hash_memo;
  struct DecodeBlockPages {
    std::vector<const CacheBlock*> pages;
    // The table's leading null pages then: a position below both this and the table's count
    // now was null then and is null now.
    std::size_t null_prefix = 0;
  };
  // The page each position of `decode_block_tables` held when it was resolved.
  std::vector<DecodeBlockPages> decode_block_pages;
  // What a first-chunk attempt reads of the request and of the step.
  struct AdmissionInputs {
    int32_t token_budget = 0;
    int32_t decode_reserve = 0;
    int32_t prefill_target = 0;
    std::size_t token_count = 0;
    int32_t num_retractions = 0;
    bool retracted = false;
    friend bool operator==(const AdmissionInputs&, const AdmissionInputs&) = default;
  };
  // A first chunk refused for lack of pages by an attempt that changed nothing in the cache.
  // With the same inputs, the same attempt would be refused again while the cache is as it was
  // (same state version), or while every tier holds the same keys of the probed pages (so the
  // probe, the chunk and the pages to place are the same) and the cache could not reach those
  // pages even by evicting all it may; it is not repeated then. With another token budget or
  // decode reserve over the same probe, the chunk and its pages are worked out again from the
  // probe's hits, and the refusal stands when the cache could not reach those either.
  struct RefusedAdmission {
    AdmissionInputs inputs;
    uint64_t cache_version = 0;
    uint64_t storage_key_changes = 0;
    // Per group, what the refused plan had to place.
    std::vector<int64_t> planned_pages;
    PrefixWatch::Ticket probed_pages;
    // What the probe found on each tier, without its keys.
    std::optional<PrefixProbe> probe;
  };
  std::optional<RefusedAdmission> refused_admission;
  // Counts the first-chunk admissions, so a load-back started for an earlier one is told apart.
  uint64_t admissions = 0;

  alignas(64) std::string request_id;
  TokenContainer tokens;
  // Of the latest forward result that carried any.
  std::vector<int32_t> spec_candidate_ids;
  // The planning step in which the request last got an operation; read through the step's
  // record only.
  mutable uint64_t scheduled_in_step = 0;
  // Kernel page ids of the block tables as the latest decode operation carried them, one row
  // per group in group order, and (in `decode_block_pages`) the page each position held then.
  // Tables change only through admission and publication, which clear
  // `decode_block_tables_valid`: a steady decode step hands these rows to its batch, which
  // copies them once into its own, and the step after an admission resolves only the positions
  // whose page changed.
  std::vector<std::vector<int32_t>> decode_block_tables;
  // The scheduler's prefix granularity.
  int32_t page_size = 0;
  // The reserve of the decode step planned last: the tokens its result may bring.
  int32_t planned_decode_reserve = 0;
  // Load-backs of this admission's host hits still in flight; the request waits for them.
  int32_t load_backs_in_flight = 0;
  // Results still to come for forwards that no longer belong to the request, oldest first: those
  // in flight when the caller retracted it or ended it, or those an ended request left under
  // the same id. Each is ignored when it comes, and the request is not admitted before they
  // all came, so none can be taken for a forward planned since. An entry is true for a prefill
  // worker's final chunk, which only a result with its first token answers.
  std::vector<bool> stale_results;
  // Planning steps that passed the request over while it waited for stale results; the caller
  // is told of the wait once.
  int32_t steps_awaiting_stale_results = 0;
  bool decode_block_tables_valid = false;
  // Role D: the caller retracted the request while the peer computed its prompt, and the
  // peer's report of that prefill may still come.
  bool remote_prefill_before_retract = false;
  // Set when capacity retraction took the request before it brought a token: the count of
  // page releases then. It waits until another request gives pages back.
  std::optional<uint64_t> retracted_without_progress_at;
  // The last resort started the request over in whole free LCM blocks once already.
  bool started_over_alone = false;
  // The request was retracted holding more tokens than the device tier holds, and the caller
  // was told so.
  bool outgrowth_reported = false;
  // A load-back of this admission failed: its pages rest on content that never arrived, so
  // none of them is published or stored.
  bool kv_content_lost = false;
  // Destroyed first, so a forward state gives its slot and pages back before anything else.
  fsm::RequestState state;

 private:
  fsm::ForwardResources& otherForwardResources(const char* caller);
  const fsm::ForwardResources& otherForwardResources(const char* caller) const;
  fsm::ForwardResources& otherForwardResources(SourceLocation caller);
  const fsm::ForwardResources& otherForwardResources(SourceLocation caller) const;
  template <typename Next>
  void setState(Next&& next) {
    // Assigning a different alternative destroys the old state, which returns what it held.
    if constexpr (fsm::kIsOutcomeVariant<std::remove_cvref_t<Next>>) {
      std::visit([this](auto& alternative) { state = std::move(alternative); }, next);
    } else {
      state = std::move(next);
    }
  }
};

}  // namespace vantrel
