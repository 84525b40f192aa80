// The HTTP(S) side: every request is recorded, matched against the scripts, then answered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "access_log.h"
#include "answer_scripts.h"
#include "control_api.h"
#include "dashboard.h"
#include "file_store.h"
#include "options.h"
#include "repeater.h"
#include "request_log.h"
#include "service_state.h"
#include "web_routes.h"

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace ombrix::devservice {

class DevServer {
 public:
  // repeater: the service's VNC repeater when it runs one (owned by the caller, outlives this);
  // the dashboard's remote-access viewer reaches it.
  explicit DevServer(Options options, Repeater* repeater = nullptr);
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;
  ~DevServer();

  // Loads the certificate when asked for TLS and binds the socket; an error text on failure.
  std::optional<std::string> Bind();
  int Port() const { return port_; }

  // Serves until Stop; false when the server could not run.
  bool Serve();

  // Ends Serve from any thread: wakes scripted delays, aborts downloads, closes the socket.
  // Does nothing to a server that is not serving yet, so callers repeat it until Serve returns.
  void Stop();

 private:
  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader);
  void streamEvents(httplib::Response& res);
  // Takes the connection over as a WebSocket to the repeater, for as long as the session lasts.
  void bridgeViewer(const httplib::Request& req, const Incoming& in, httplib::Response& res);
  Answer answer(const Incoming& request);
  void write(const Answer& answer, httplib::Response& res) const;
  // Sleeps for a scripted delay; false when the service stops meanwhile.
  bool pause(int ms);

  Options options_;
  Repeater* repeater_;
  FileStore files_;
  ServiceState state_;
  RequestLog log_;
  AccessLog access_;
  ScriptBook scripts_;
  WebRoutes routes_;
  ControlApi control_;
  Dashboard dashboard_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  int listenSocket_ = -1;

  std::mutex stopMutex_;
  std::condition_variable stopSignal_;
  std::atomic<bool> stopping_{false};
};

}  // namespace ombrix::devservice
