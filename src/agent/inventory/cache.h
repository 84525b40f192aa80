// The agent's cache: a small in-memory map whose entries live 5 minutes. The composition root
// builds the agent's one and shares it with the parts that use it.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace ombrix::inventory {

class Cache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // ttl: lifetime of an entry; purge: how often expired entries are dropped. The clock is a
  // parameter so the expiry can be tested without waiting.
  explicit Cache(
      std::chrono::steady_clock::duration ttl = std::chrono::minutes(5),
      std::chrono::steady_clock::duration purge = std::chrono::minutes(10),
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The value and true while the entry lives; an empty value and false otherwise.
  std::pair<std::any, bool> Read(const std::string& key);
  // Writes the entry with a fresh lifetime, replacing any previous value.
  void Update(const std::string& key, std::any value);
  // Entries held now, expired or not (for the purge's tests).
  size_t Size();

 private:
  struct Entry {
    std::any value;
    std::chrono::steady_clock::time_point expires;
  };
  // Drops expired entries when the purge interval has passed; mu_ held.
  void maybePurge(std::chrono::steady_clock::time_point now);

  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::chrono::steady_clock::duration ttl_;
  std::chrono::steady_clock::duration purge_;
  Clock clock_;
  std::chrono::steady_clock::time_point lastPurge_;
};

}  // namespace ombrix::inventory
