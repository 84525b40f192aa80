// The children a tool started and still tracks, by their handles: only these are ever
// signalled, so no process of a user that merely looks like one of them is touched.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "child_process.h"

namespace ombrix {

class ChildSet {
 public:
  // Children that ended meanwhile are dropped, so a set nobody removes from stays small.
  void Add(std::shared_ptr<ChildProcess> child) {
    std::lock_guard lock(mu_);
    std::erase_if(children_, [](const auto& c) { return c->Exited(); });
    children_.push_back(std::move(child));
  }
  void Remove(const std::shared_ptr<ChildProcess>& child) {
    std::lock_guard lock(mu_);
    children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
  }
  // The children that have not ended yet.
  std::vector<std::shared_ptr<ChildProcess>> Running() const {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<ChildProcess>> out;
    for (const auto& child : children_) {
      if (!child->Exited()) out.push_back(child);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ChildProcess>> children_;
};

}  // namespace ombrix
