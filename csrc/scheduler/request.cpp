/*
 * Queries about a request are answered from its fsm state variant. The role picks the starting
 * state: Fused requests start Submitted, every other role Bootstrapping. StateName maps each
 * alternative to its text. The other accessors reach the ForwardResources that only some states
 * carry, and throw std::logic_error naming the current state when it is absent. Resource lookup is
 * generic: any state with a `resources` member qualifies, and const and non-const callers share
 * one template.
 */
#include "scheduler/request.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/function_name.h"

namespace vantrel {
namespace {

struct StateNameOf {
  std::string_view operator()(const fsm::Bootstrapping&) const { return "Bootstrapping"; }
  std::string_view operator()(const fsm::Submitted&) const { return "Submitted"; }
  std::string_view operator()(const fsm::Prefilling&) const { return "Prefilling"; }
  std::string_view operator()(const fsm::RemotePrefilling&) const { return "RemotePrefilling"; }
  std::string_view operator()(const fsm::PrefillAwaitingResult&) const {
    return "PrefillAwaitingResult";
  }
  std::string_view operator()(const fsm::PrefillDone&) const { return "PrefillDone"; }
  std::string_view operator()(const fsm::Decoding&) const { return "Decoding"; }
  std::string_view operator()(const fsm::Retracted&) const { return "Retracted"; }
  std::string_view operator()(const fsm::Finished&) const { return "Finished"; }
};

// Both states receive a pointer to the request's own `tokens` member, not a copy of the tokens.
fsm::RequestState InitialState(TokenContainer* tokens, int32_t page_size, Role role) {
  if (role == Role::Fused) {
    return fsm::Submitted{tokens, page_size};
  }
  return fsm::Bootstrapping{tokens, page_size};
}

// Appends the state name to the message before throwing. Being [[noreturn]], it lets
// NumComputedTokens and ReserveNumTokensInNextScheduleEvent end on it without a return value.
[[noreturn]] void ThrowWrongState(std::string text, std::string_view state_name) {
  text += state_name;
  throw std::logic_error(text);
}

// The resources of a forward state, or null.
template <typename StateVariant>
auto* ResourcesOf(StateVariant& state) {
  using Resources = std::conditional_t<std::is_const_v<StateVariant>, const fsm::ForwardResources,
                                       fsm::ForwardResources>;
  // The requires expression picks, at compile time, the states that hold a `resources` member. For
  // a const variant the pointer is to const, so the const and non-const accessors share this code.
  return std::visit(
      [](auto& current) -> Resources* {
        if constexpr (requires { current.resources; }) {
          return &current.resources;
        } else {
          return nullptr;
        }
      },
      state);
}

// The resources of the request's forward state; outside the forward states the error names
// the caller.
template <typename RequestRecord>
auto& ForwardResourcesOf(RequestRecord& request, std::string_view caller) {
  auto* resources = ResourcesOf(request.state);
  if (resources == nullptr) {
    ThrowWrongState("Request::" + std::string(caller) + ": expected a forward state; got ",
                    request.StateName());
  }
  return *resources;
}

}  // namespace

// The prompt length and the tokens' second field are both the spec's token count, narrowed to 32
// bits. The page size is the prefix granularity.
Request::Request(const RequestSpec& spec, int32_t prefix_granularity, Role role)
    : prompt_length(static_cast<int32_t>(spec.tokens.size())),
      max_new_tokens(spec.max_new_tokens),
      request_id(spec.request_id),
      tokens{spec.tokens, static_cast<int32_t>(spec.tokens.size())},
      page_size(prefix_granularity),
      state(InitialState(&tokens, prefix_granularity, role)) {}

std::string_view Request::StateName() const { return std::visit(StateNameOf{}, state); }

// In Decoding the last token is the next input, so size minus one is computed: 10 tokens with a
// floor of 12 gives 12. The prefill states report the end of their window: start 64, length 32
// gives 96.
int32_t Request::NumComputedTokens() const {
  if (const auto* decoding = std::get_if<fsm::Decoding>(&state)) {
    // Never below the prefill it follows.
    return std::max(static_cast<int32_t>(tokens.tokens.size()) - 1,
                    decoding->resources.computed_floor);
  }
  if (const auto* prefilling = std::get_if<fsm::Prefilling>(&state)) {
    return prefilling->window.start + prefilling->window.length;
  }
  if (const auto* done = std::get_if<fsm::PrefillDone>(&state)) {
    return done->window.start + done->window.length;
  }
  ThrowWrongState("Request::NumComputedTokens: expected Prefilling, PrefillDone or Decoding; got ",
                  StateName());
}

fsm::ForwardResources* Request::ForwardResourcesOrNull() { return ResourcesOf(state); }

fsm::ForwardResources& Request::otherForwardResources(const char* caller) {
  return ForwardResourcesOf(*this, caller);
}

const fsm::ForwardResources& Request::otherForwardResources(const char* caller) const {
  return ForwardResourcesOf(*this, caller);
}

// These overloads derive the caller's name from the source location. The const char* overloads use
// the name they are given.
fsm::ForwardResources& Request::otherForwardResources(SourceLocation caller) {
  return ForwardResourcesOf(*this, ShortFunctionName(caller));
}

const fsm::ForwardResources& Request::otherForwardResources(SourceLocation caller) const {
  return ForwardResourcesOf(*this, ShortFunctionName(caller));
}

// These accessors throw outside the states that carry resources, with an error naming the
// accessor.
std::vector<BlockTable>& Request::BlockTablesRef() {
  return forwardResources("BlockTablesRef").block_tables;
}

fsm::CacheProgress& Request::CacheProgressRef() {
  return forwardResources("CacheProgressRef").cache_progress;
}

const fsm::CacheProgress& Request::CacheProgress() const {
  return forwardResources("CacheProgress").cache_progress;
}

const ReqPoolIndex& Request::RequestPoolIndex() const {
  return forwardResources("RequestPoolIndex").pool_index;
}

PrefillInfo Request::CurrentPrefillInfo() const {
  std::optional<PrefillInfo> info;
  // Any state with a `window` member yields info built from its own resources and window. Every
  // other state leaves `info` empty, which leads to the throw below.
  std::visit(
      [&](const auto& current) {
        if constexpr (requires { current.window; }) {
          info = fsm::MakePrefillInfo(current.resources, current.window);
        }
      },
      state);
  if (!info) {
    // PrefillAwaitingResult is accepted too, though the text does not name it.
    ThrowWrongState(
        "Request::CurrentPrefillInfo: expected Prefilling, RemotePrefilling or PrefillDone; got ",
        StateName());
  }
  return std::move(*info);
}

// Decoding computes its reserve through its own state method. The two prefill-end states return
// the reserve_tokens they store.
int32_t Request::ReserveNumTokensInNextScheduleEvent() const {
  if (const auto* decoding = std::get_if<fsm::Decoding>(&state)) {
    return decoding->ReserveNumTokensInNextScheduleEvent();
  }
  if (const auto* awaiting = std::get_if<fsm::PrefillAwaitingResult>(&state)) {
    return awaiting->reserve_tokens;
  }
  if (const auto* done = std::get_if<fsm::PrefillDone>(&state)) {
    return done->reserve_tokens;
  }
  // PrefillAwaitingResult is accepted too, though the text names only PrefillDone.
  ThrowWrongState(
      "Request::ReserveNumTokensInNextScheduleEvent: expected PrefillDone or Decoding; got ",
      StateName());
}

}  // namespace vantrel
