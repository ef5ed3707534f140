// Who each load-back of host-tier hits was started for: the request waits for it before its
// next chunk or decode step, and its success publishes the pages it copied while the request is
// still in the admission the load belongs to.
#include <utility>

#include "scheduler/operations/forward_helpers.h"
#include "scheduler/scheduler.h"

namespace vantrel {

void Scheduler::trackLoadBack(Request& request, uint32_t op_id, LoadBackOwner owner) {
  owner.request = &request;
  owner.admission = request.admissions;
  ++request.load_backs_in_flight;
  load_back_owners.insert_or_assign(op_id, std::move(owner));
}

Request* Scheduler::loadBackRequest(const LoadBackOwner& owner) const {
  Request* request = owner.request;
  if (request == nullptr || request->admissions != owner.admission || !InForwardState(*request)) {
    return nullptr;
  }
  return request;
}

bool Scheduler::awaitsLoadBack(const Request& request) { return request.load_backs_in_flight > 0; }

}  // namespace vantrel
