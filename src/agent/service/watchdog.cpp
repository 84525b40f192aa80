#include "service/watchdog.h"

#include <pthread.h>
#include <systemd/sd-daemon.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log.h"
#include "tasks.h"

namespace ombrix {

std::optional<std::chrono::microseconds> WatchdogPeriod() {
  uint64_t usec = 0;
  // 0 leaves the variables in place: a restart in place (a self-update) is the same service.
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

void NotifyReady() {
  sd_notify(0, "READY=1");
}

void NotifyStopping() {
  sd_notify(0, "STOPPING=1");
}

Watchdog::Watchdog(Liveness& liveness) : liveness_(liveness) {}

Watchdog::~Watchdog() {
  Stop();
}

void Watchdog::Start(std::optional<std::chrono::microseconds> period) {
  if (!period || thread_.joinable()) return;
  thread_ = std::thread([this, p = *period] {
    pthread_setname_np(pthread_self(), "ombrix-watchdog");
    RunGuarded("watchdog", [&] { loop(p); });
  });
}

void Watchdog::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Watchdog::loop(std::chrono::microseconds period) {
  bool reported = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (cv_.wait_for(lock, period / 2, [&] { return stop_; })) return;
    lock.unlock();
    const auto silent = liveness_.SilentSince(Liveness::Clock::now() - period);
    if (silent.empty()) {
      sd_notify(0, "WATCHDOG=1");
      reported = false;
    } else if (!reported) {
      // Once per silence: the journal shows it beside systemd's own word on the restart.
      const std::string names = fmt::format("{}", fmt::join(silent, ", "));
      LogError(
          fmt::format("Laço sem sinal de vida há mais de {} s, o watchdog não será avisado: {}",
                      std::chrono::duration_cast<std::chrono::seconds>(period).count(), names));
      sd_notify(0, fmt::format("STATUS=Laço parado: {}", names).c_str());
      reported = true;
    }
    // After the look: each loop has until the next one to answer.
    liveness_.WakeAll();
    lock.lock();
  }
}

}  // namespace ombrix
