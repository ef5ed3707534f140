#pragma once

// Which device pages each request got as its own, fresh or as load-back destinations, and the
// rule that pages of a request whose load-back failed never reach the device index or the
// host tier.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/driver/scheduler_driver_support.h"
#include "scheduler/scheduler.h"

namespace vantrel::testing {

class PageOwnership {
 public:
  // A device page: group and kernel page id.
  using Page = std::pair<std::size_t, int32_t>;

  // The pages a request got fresh or as load-back destinations are its own: nothing but its
  // tables holds them.
  void TakePlan(const Scheduler& scheduler, const ExecutionPlan& plan) {
    std::map<Page, std::string> owner;
    for (const ForwardBatch* batch :
         {&ForwardOf(plan), plan.remote_prefill ? &*plan.remote_prefill : nullptr,
          plan.remote_decode ? &*plan.remote_decode : nullptr}) {
      if (batch == nullptr) {
        continue;
      }
      for (const auto& [group_id, rows] : batch->block_tables) {
        const std::size_t group = GroupOf(scheduler, group_id);
        for (std::size_t i = 0; i < rows.size(); ++i) {
          for (const int32_t page : rows[i]) {
            owner[{group, page}] = batch->request_ids[i];
          }
        }
      }
    }
    const auto claim = [&](const Page& page) {
      std::string& previous = page_owner_[page];
      if (!previous.empty()) {
        own_pages_[previous].erase(page);
      }
      previous = owner.at(page);
      own_pages_[previous].insert(page);
    };
    for (const auto& [group_id, pages] : plan.pages_to_zero) {
      const std::size_t group = GroupOf(scheduler, group_id);
      for (const int32_t page : pages) {
        claim({group, page});
      }
    }
    if (const auto* load_backs = CacheBatchOf<LoadBackBatch>(plan)) {
      for (std::size_t op = 0; op < load_backs->op_ids.size(); ++op) {
        std::vector<Page>& pages = load_pages_[load_backs->op_ids[op]];
        for (std::size_t t = 0; t < load_backs->dst_pages[op].size(); ++t) {
          const Page page{load_backs->group_ids[op][t], load_backs->dst_pages[op][t]};
          claim(page);
          load_owner_[load_backs->op_ids[op]] = owner.at(page);
          pages.push_back(page);
        }
      }
    }
  }

  // A request that leaves its admission takes its own pages along; they are checked against the
  // next plan's write-backs once more.
  void Retire(const std::string& id) {
    const auto it = own_pages_.find(id);
    if (it != own_pages_.end()) {
      if (tainted_.erase(id) > 0) {
        retired_.insert(it->second.begin(), it->second.end());
      }
      own_pages_.erase(it);
    }
  }

  // A failed load-back taints its request: none of its own pages may reach the device index or
  // the host tier.
  void Check(const Scheduler& scheduler, const ExecutionPlan& plan) {
    std::set<Page> forbidden = retired_;
    const std::vector<std::string> ids = GroupIds(scheduler);
    for (const std::string& id : tainted_) {
      const Request* request = scheduler.FindRequest(id);
      const auto& own = own_pages_[id];
      forbidden.insert(own.begin(), own.end());
      ASSERT_TRUE(request != nullptr && InForwardState(*request)) << id;
      for (const auto& [group_id, pages] : BuildBlockTables(
               scheduler.Coordinator(), request->forwardResources("driver").block_tables, ids)) {
        const std::size_t group = GroupOf(scheduler, group_id);
        for (const int32_t page : pages) {
          if (own.contains({group, page})) {
            ASSERT_FALSE(IndexedDevicePage(scheduler, group, page))
                << id << " lost a load-back, yet its page " << page << " of group " << group_id
                << " is cached";
          }
        }
      }
    }
    retired_.clear();
    if (const auto* write_backs = CacheBatchOf<WriteBackBatch>(plan)) {
      for (std::size_t op = 0; op < write_backs->op_ids.size(); ++op) {
        for (std::size_t t = 0; t < write_backs->src_pages[op].size(); ++t) {
          ASSERT_FALSE(
              forbidden.contains({write_backs->group_ids[op][t], write_backs->src_pages[op][t]}))
              << "page " << write_backs->src_pages[op][t]
              << " of a request that lost a load-back is written back";
        }
      }
    }
  }

  // A load-back reported: a failed one taints the request it filled pages for.
  void Landed(uint32_t op_id, bool success) {
    const auto owner = load_owner_.find(op_id);
    if (owner == load_owner_.end()) {
      return;
    }
    const auto& own = own_pages_[owner->second];
    const auto& pages = load_pages_[op_id];
    if (!success && !pages.empty() && own.contains(pages.front())) {
      tainted_.insert(owner->second);
    }
    load_pages_.erase(op_id);
    load_owner_.erase(owner);
  }

  // The request a load-back fills pages for, if the plan that started it named one.
  const std::string* LoadOwner(uint32_t op_id) const {
    const auto it = load_owner_.find(op_id);
    return it == load_owner_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, std::set<Page>> own_pages_;
  std::map<uint32_t, std::string> load_owner_;
  std::map<uint32_t, std::vector<Page>> load_pages_;
  std::map<Page, std::string> page_owner_;
  // Requests that lost a load-back.
  std::set<std::string> tainted_;
  // Own pages of tainted requests that left their admission, checked against one more plan.
  std::set<Page> retired_;
};

}  // namespace vantrel::testing
