// The dashboard: a page at "/" that shows the equipments, sends them every command of the
// agent and shows what comes back, live. Its data come from /_dev/dashboard/ (never recorded):
//   GET  /_dev/dashboard/snapshot  everything the page shows, in one JSON object
//   POST /_dev/dashboard/command   {"equipment_id": "17", "command": {...}}: published to the agent
//   GET  /_dev/dashboard/events    server-sent events: "change" whenever the snapshot changed
//   GET  /_dev/dashboard/assets/NAME  the style sheet and the script
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "exchange.h"
#include "mqtt_bridge.h"
#include "service_state.h"

namespace ombrix::devservice {

class Dashboard {
 public:
  explicit Dashboard(ServiceState& state, std::optional<BrokerSettings> broker = std::nullopt);
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;
  ~Dashboard();

  // Starts the broker side when one was given; an error text on failure.
  std::optional<std::string> Start();

  // True for the requests answered here; those are never recorded.
  static bool Owns(const Incoming& request);
  static bool IsEventStream(const Incoming& request);

  Answer Respond(const Incoming& request);

  // Called after every recorded request has been answered: notes when inventory sections
  // changed, and tells the open pages.
  void Observe(const Incoming& request);

  // Waits until the version differs from seen, at most wait; the current version, or nothing
  // once the service stops.
  std::optional<uint64_t> WaitForChange(uint64_t seen, std::chrono::milliseconds wait);

  // Wakes and ends every event stream; later waits end at once.
  void Stop();

 private:
  void changed();
  Answer snapshot() const;
  Answer command(const Incoming& request);

  ServiceState& state_;
  std::unique_ptr<MqttBridge> bridge_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t version_ = 1;
  bool stopping_ = false;
  // type -> section -> {"value": dumped value, "changed": time}
  std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> sections_;
};

}  // namespace ombrix::devservice
