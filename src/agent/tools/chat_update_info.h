// The chat application's update information: the record the server publishes, its decoding,
// and the copy the agent keeps for 5 minutes so that the checks following an installation do
// not ask the server again.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace ombrix::chat {

struct OmMessengerPlatformsData {
  std::string URL;
};

struct OmMessengerPlatforms {
  OmMessengerPlatformsData DarwinAarch64;
  OmMessengerPlatformsData DarwinX86_64;
  OmMessengerPlatformsData LinuxX86_64;
};

struct OmMessengerUpdateInfo {
  OmMessengerPlatforms Platforms;
  std::string Version;
  std::string PubDate;  // RFC 3339, checked when decoded; not otherwise used
};

// The update information as the server publishes it; a member of the wrong type or a pub_date
// that is not an RFC 3339 time stamp fails the whole record.
Result<OmMessengerUpdateInfo> DecodeUpdateInfo(std::string_view body);

// The last update information fetched, while it is younger than its lifetime. The composition
// root builds the agent's one and shares it with the chat's users (its commands and the
// dependency check).
class UpdateInfoCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The clock is a parameter so the expiry can be tested without waiting.
  explicit UpdateInfoCache(
      std::chrono::steady_clock::duration ttl = std::chrono::minutes(5),
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The kept information while it lives; none otherwise.
  std::optional<OmMessengerUpdateInfo> Read();
  // Keeps info with a fresh lifetime, replacing what was kept.
  void Keep(OmMessengerUpdateInfo info);
  // Drops what was kept (a failed fetch), so the next reader asks the server.
  void Forget();

 private:
  std::mutex mu_;
  std::optional<OmMessengerUpdateInfo> info_;
  std::chrono::steady_clock::time_point expires_;
  std::chrono::steady_clock::duration ttl_;
  Clock clock_;
};

}  // namespace ombrix::chat
