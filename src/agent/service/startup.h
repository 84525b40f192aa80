// The agent's entry: the command line, service mode, the start-up sequence and the restart.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "active_seat.h"
#include "commands/tray_surveyor.h"
#include "liveness.h"
#include "result.h"
#include "scheduler.h"
#include "service/init_service.h"
#include "service/session_setup.h"
#include "service/watchdog.h"

namespace ombrix {

// Program name of the agent's log files and service.
inline constexpr const char kAgentName[] = "ombrix-agent";

// Set once in service mode when the service manager reports the service as running.
extern std::atomic<bool> runningAsService;

// The usage text; the development form lists installService and removeService too.
std::string UsageText();

class Service {
 public:
  explicit Service(ServiceManager manager);
  // Dispatches the command line (args without the program name); tasks is the start-up
  // sequence run in service mode, shutdown what follows a termination signal. Returns the text
  // to print, or the error.
  Result<std::string> Manage(const std::function<void()>& tasks,
                             const std::function<void()>& shutdown,
                             const std::vector<std::string>& args);
  ServiceManager& Manager() { return manager_; }

 private:
  Result<std::string> serviceMode(const std::function<void()>& tasks,
                                  const std::function<void()>& shutdown);
  ServiceManager manager_;
};

// The agent's long-lived parts, built once by the start-up sequence and handed to the parts
// that use them. They are kept to the end of the process (never destroyed): background tasks may
// still use them while it exits.
struct AgentParts {
  // The long-lived loops' signs of life, and the service manager's watchdog fed from them.
  Liveness liveness;
  Watchdog watchdog{liveness};
  Scheduler maintenance;                  // log rotation
  SessionParts shared;                    // what the session's jobs and commands use
  std::unique_ptr<Surveyor> trays;        // the tray channel
  std::unique_ptr<AgentSession> session;  // the broker session and its dispatcher
  // Keeps conf.json readable by the user at the screen as the active session changes.
  std::unique_ptr<ActiveSessionWatch> seatWatch;
};

// The start-up sequence of service mode: builds the parts as it goes.
void tasks(AgentParts& parts);

// After a termination signal: closes the tray channel and the database, stops the maintenance.
void closeDown(AgentParts& parts);

// Remembers the command line, for Restart.
void SetCommandLine(std::vector<std::string> argv);

// Replaces the process image with a fresh start of the same program; returns only on failure.
void Restart();

// Blocks the termination signals in the calling thread (and the threads it starts), so they
// stay queued until service mode waits for them. Called first thing in main.
void BlockTerminationSignals();

}  // namespace ombrix
