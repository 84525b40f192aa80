#include "liveness.h"

#include <algorithm>
#include <utility>

#ifdef OMBRIX_FAULT_SWITCHES
#include <cstdlib>
#include <string_view>
#include <thread>
#endif

namespace ombrix {

struct Heartbeat::Entry {
  std::string name;
  std::mutex wakeMu;  // held while wake runs; leaving clears wake under it
  std::function<void()> wake;
  std::atomic<Liveness::Clock::rep> last{0};
#ifdef OMBRIX_FAULT_SWITCHES
  Liveness::Clock::time_point joined;
#endif
};

namespace {

#ifdef OMBRIX_FAULT_SWITCHES
// Test builds only: OMBRIX_FAULT_STALL="<loop name>@<seconds>" makes that loop stop for good at
// its first turn after so many seconds, as a deadlocked loop would.
void stallWhenAsked(const std::string& name, Liveness::Clock::time_point joined) {
  const char* spec = std::getenv("OMBRIX_FAULT_STALL");
  if (!spec) return;
  const std::string_view text(spec);
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || text.substr(0, at) != name) return;
  const auto after = std::chrono::seconds(std::atoi(std::string(text.substr(at + 1)).c_str()));
  if (Liveness::Clock::now() - joined < after) return;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
#endif

}  // namespace

Heartbeat::Heartbeat(Liveness* registry, std::shared_ptr<Entry> entry)
    : registry_(registry), entry_(std::move(entry)) {}

Heartbeat::~Heartbeat() {
  leave();
}

Heartbeat::Heartbeat(Heartbeat&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), entry_(std::move(other.entry_)) {}

Heartbeat& Heartbeat::operator=(Heartbeat&& other) noexcept {
  if (this != &other) {
    leave();
    registry_ = std::exchange(other.registry_, nullptr);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void Heartbeat::leave() {
  if (registry_ && entry_) registry_->leave(entry_);
  registry_ = nullptr;
  entry_.reset();
}

void Heartbeat::Beat() {
  if (!entry_) return;
#ifdef OMBRIX_FAULT_SWITCHES
  stallWhenAsked(entry_->name, entry_->joined);
#endif
  entry_->last.store(Liveness::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

Heartbeat Liveness::Join(std::string name, std::function<void()> wake) {
  auto entry = std::make_shared<Heartbeat::Entry>();
  entry->name = std::move(name);
  entry->wake = std::move(wake);
  entry->last = Clock::now().time_since_epoch().count();
#ifdef OMBRIX_FAULT_SWITCHES
  entry->joined = Clock::now();
#endif
  std::lock_guard lock(mu_);
  entries_.push_back(entry);
  return {this, std::move(entry)};
}

void Liveness::leave(const std::shared_ptr<Heartbeat::Entry>& entry) {
  {
    std::lock_guard lock(mu_);
    std::erase(entries_, entry);
  }
  // A wake in flight ends before the loop that left may go away.
  std::lock_guard lock(entry->wakeMu);
  entry->wake = nullptr;
}

std::vector<std::string> Liveness::SilentSince(Clock::time_point since) const {
  std::vector<std::string> silent;
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e->last.load(std::memory_order_relaxed) < since.time_since_epoch().count()) {
      silent.push_back(e->name);
    }
  }
  return silent;
}

void Liveness::WakeAll() const {
  std::vector<std::shared_ptr<Heartbeat::Entry>> entries;
  {
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  // Outside the lock: a loop that beats or leaves while it is woken must not wait for us.
  for (const auto& e : entries) {
    std::lock_guard lock(e->wakeMu);
    if (e->wake) e->wake();
  }
}

}  // namespace ombrix
