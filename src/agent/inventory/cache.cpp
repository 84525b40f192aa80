#include "inventory/cache.h"

namespace ombrix::inventory {

Cache::Cache(std::chrono::steady_clock::duration ttl, std::chrono::steady_clock::duration purge,
             Clock clock)
    : ttl_(ttl), purge_(purge), clock_(std::move(clock)), lastPurge_(clock_()) {}

void Cache::maybePurge(std::chrono::steady_clock::time_point now) {
  // Purged on use rather than by a timer of its own: no thread lives for a cache that is
  // written a few times a day.
  if (now - lastPurge_ < purge_) return;
  lastPurge_ = now;
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second.expires <= now ? entries_.erase(it) : std::next(it);
  }
}

std::pair<std::any, bool> Cache::Read(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  maybePurge(now);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.expires <= now) return {std::any(), false};
  return {it->second.value, true};
}

void Cache::Update(const std::string& key, std::any value) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  maybePurge(now);
  entries_[key] = Entry{std::move(value), now + ttl_};
}

size_t Cache::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace ombrix::inventory
