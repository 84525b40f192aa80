// The dashboard: a page at "/" that shows the equipments, sends them every command of the
// agent and shows what comes back, live. Its data come from /_dev/dashboard/ (never recorded):
//   GET  /_dev/dashboard/snapshot  everything the page shows, in one JSON object
//   POST /_dev/dashboard/command   {"equipment_id": "17", "command": {...}}: published to the agent
//   GET  /_dev/dashboard/events    server-sent events: "change" whenever the snapshot changed
//   GET  /_dev/dashboard/assets/NAME  the style sheet and the script
//   POST /_dev/dashboard/remote    {"equipment_id": "17"}: sends "vnc_html5" with a fresh id and
//                                  the repeater's host; answers {"id": ..., "host": ...}
//   GET  /_dev/dashboard/remote/viewer?id=ID  WebSocket: the viewer's side of that session
//   GET  /_dev/dashboard/novnc/PATH   the browser's VNC viewer, from the installed novnc package
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "exchange.h"
#include "file_store.h"
#include "mqtt_bridge.h"
#include "service_state.h"

namespace ombrix::devservice {

class Dashboard {
 public:
  // The viewer's files: Debian's novnc package, served where it is installed.
  static constexpr const char* kNoVncFolder = "/usr/share/novnc";

  // repeaterHost: what the agent's VNC server connects to, when the service runs a repeater.
  explicit Dashboard(ServiceState& state, std::optional<BrokerSettings> broker = std::nullopt,
                     std::optional<std::string> repeaterHost = std::nullopt);
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;
  ~Dashboard();

  // Starts the broker side when one was given; an error text on failure.
  std::optional<std::string> Start();

  // True for the requests answered here; those are never recorded.
  static bool Owns(const Incoming& request);
  static bool IsEventStream(const Incoming& request);
  static bool IsViewerBridge(const Incoming& request);

  // True for an id that a remote-access start of this dashboard handed out.
  bool RemoteStarted(const std::string& id) const;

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
  Answer startRemote(const Incoming& request);

  ServiceState& state_;
  std::unique_ptr<MqttBridge> bridge_;
  std::optional<std::string> repeaterHost_;
  FileStore noVnc_{kNoVncFolder};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t version_ = 1;
  bool stopping_ = false;
  // type -> section -> {"value": dumped value, "changed": time}
  std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> sections_;
  std::deque<std::string> remoteIds_;  // the latest started sessions' ids
};

}  // namespace ombrix::devservice
