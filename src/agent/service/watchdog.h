// The service manager's side of the agent's health: readiness once the start-up is done, and
// the watchdog's ping while every long-lived loop turns. Under systemd the unit names the
// watchdog's period (WatchdogSec); a loop that stops turning stops the pings, and systemd
// restarts the agent with the reason in the journal. Without a service manager listening
// (NOTIFY_SOCKET unset) all of it is silent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "liveness.h"

namespace ombrix {

// The watchdog's period the service manager asked for, if any (WATCHDOG_USEC for this process).
std::optional<std::chrono::microseconds> WatchdogPeriod();

// Tells the service manager the start-up is done.
void NotifyReady();
// Tells the service manager the agent is shutting down.
void NotifyStopping();

class Watchdog {
 public:
  explicit Watchdog(Liveness& liveness);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Pings at half the period while no loop of the registry has been silent for a whole period,
  // waking the loops after each look so the idle ones show they turn. Does nothing without a
  // period.
  void Start(std::optional<std::chrono::microseconds> period);
  void Stop();

 private:
  void loop(std::chrono::microseconds period);

  Liveness& liveness_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace ombrix
