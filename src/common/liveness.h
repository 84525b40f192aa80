// Which long-lived loops of a program have shown a sign of life lately. Each loop holds a
// Heartbeat and beats it whenever it turns; the service manager's watchdog is fed only while
// every loop has beaten within its period, so a loop that stopped turning (a deadlock, a wait
// that never ends) gets the program restarted instead of leaving it in place doing nothing.
// Loops that sleep until there is work are woken once per watchdog interval to show they
// still turn: no loop wakes more often for this than that.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ombrix {

class Liveness;

// A loop's place in the registry; it leaves the registry when destroyed. An empty one (a loop
// nobody watches) beats into nothing.
class Heartbeat {
 public:
  Heartbeat() = default;
  ~Heartbeat();
  Heartbeat(Heartbeat&& other) noexcept;
  Heartbeat& operator=(Heartbeat&& other) noexcept;
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Called by the loop itself, on its own thread.
  void Beat();

 private:
  friend class Liveness;
  struct Entry;
  Heartbeat(Liveness* registry, std::shared_ptr<Entry> entry);
  void leave();

  Liveness* registry_ = nullptr;
  std::shared_ptr<Entry> entry_;
};

class Liveness {
 public:
  using Clock = std::chrono::steady_clock;

  Liveness() = default;
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  // Enters a loop, beaten now. `wake` makes the loop turn soon (an eventfd write, a condition
  // variable's notify); it must never wait for the loop, which may be the one that is stuck.
  Heartbeat Join(std::string name, std::function<void()> wake);

  // The loops that have not beaten since `since`.
  std::vector<std::string> SilentSince(Clock::time_point since) const;

  // Wakes every loop, so that an idle one beats.
  void WakeAll() const;

 private:
  friend class Heartbeat;
  void leave(const std::shared_ptr<Heartbeat::Entry>& entry);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Heartbeat::Entry>> entries_;
};

}  // namespace ombrix
