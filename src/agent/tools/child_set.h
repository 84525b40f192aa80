// The children a tool started and still tracks, by their handles: only these are ever
// signalled, so no process of a user that merely looks like one of them is touched.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <csignal>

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

  // How the children of a set are asked to end: `announce` is told of each before its signal,
  // `failed` of each signal that could not be sent.
  struct StopOptions {
    int signal = SIGTERM;
    std::chrono::milliseconds grace = std::chrono::seconds(5);
    std::function<void(const ChildProcess&)> announce;
    std::function<void(const ChildProcess&, const Error&)> failed;
  };
  // Sends the signal to every running child and returns once they have all ended: those still
  // running after the grace period are killed. A start that follows then finds none of them.
  void StopAll(const StopOptions& options) const {
    const auto running = Running();
    for (const auto& child : running) {
      if (options.announce) options.announce(*child);
      if (Error err = child->Signal(options.signal); !err.ok() && options.failed) {
        options.failed(*child, err);
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + options.grace;
    for (const auto& child : running) {
      if (!child->WaitExitedUntil(deadline)) (void)child->Signal(SIGKILL);
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ChildProcess>> children_;
};

}  // namespace ombrix
