#pragma once

// The KV-cache events as a router that follows them sees them: each announced page is fully
// resident on the device until it is withdrawn, and, where every page reaches the device index
// through a registered publication, every fully resident page has been announced.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/driver/run_record.h"
#include "scheduler/driver/scheduler_driver_support.h"
#include "scheduler/scheduler.h"

namespace vantrel::testing {

class KvEventWatch {
 public:
  // Takes the events the scheduler queued, into `digest` too when there is one, and checks
  // what is announced against what the device holds.
  void Take(Scheduler& scheduler, StepDigest* digest, bool every_resident_announced) {
    names_.Learn(scheduler);
    std::vector<KvEvent> events = scheduler.DrainKvEvents();
    if (digest != nullptr) {
      DigestKvEvents(*digest, events);
    }
    ledger_.Take(std::move(events), scheduler.Config().prefix_granularity);
    const CacheCoordinator& coordinator = scheduler.Coordinator();
    for (const uint64_t hash : ledger_.AnnouncedHashes()) {
      const std::string* content = names_.ContentOf(hash);
      ASSERT_NE(content, nullptr) << "block " << hash << " announced for no request's page";
      ASSERT_EQ(coordinator.DeviceBoundaryResidency(CacheKey{0, 0, *content, 0}),
                BoundaryResidency::kResident)
          << "block " << hash << " is announced but not fully on the device";
    }
    if (!every_resident_announced) {
      return;
    }
    for (const auto& [hash, content] : names_.All()) {
      if (coordinator.DeviceBoundaryResidency(CacheKey{0, 0, content, 0}) ==
          BoundaryResidency::kResident) {
        ASSERT_TRUE(ledger_.IsAnnounced(hash))
            << "block " << hash << " is fully on the device but was never announced: " << content;
      }
    }
  }

  // Pages announced and not withdrawn since.
  int64_t Announced() const { return ledger_.Announced(); }
  int64_t stored() const { return ledger_.stored(); }
  int64_t removed() const { return ledger_.removed(); }

 private:
  KvLedger ledger_;
  BlockNames names_;
};

}  // namespace vantrel::testing
