// The agent's entry: the command line, service mode, the start-up sequence and the restart.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "result.h"
#include "service/init_service.h"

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
  // sequence run in service mode. Returns the text to print, or the error.
  Result<std::string> Manage(const std::function<void()>& tasks,
                             const std::vector<std::string>& args);
  ServiceManager& Manager() { return manager_; }

 private:
  Result<std::string> serviceMode(const std::function<void()>& tasks);
  ServiceManager manager_;
};

// The start-up sequence of service mode.
void tasks();

// Remembers the command line, for Restart.
void SetCommandLine(std::vector<std::string> argv);

// Replaces the process image with a fresh start of the same program; returns only on failure.
void Restart();

// Blocks the termination signals in the calling thread (and the threads it starts), so they
// stay queued until service mode waits for them. Called first thing in main.
void BlockTerminationSignals();

}  // namespace ombrix
