#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "actions/scripts/script_run.h"
#include "build_config.h"
#include "log.h"
#include "log_access.h"
#include "selfupdate.h"
#include "service/startup.h"
#include "settings.h"
#include "tasks.h"

int main(int argc, char** argv) {
  using namespace ombrix;
  // Before any thread exists, so every thread inherits the mask.
  BlockTerminationSignals();
  InitSettings(Program::Agent);
  InitLog(kAgentName, kAgentLogAccess);
  SetCommandLine(std::vector<std::string>(argv, argv + argc));
  // Installed as the service, the agent restarts in place so the init system keeps it.
  update::Init(kAgentName, build::kAgentVersion, [] {
    if (!runningAsService) return false;
    Restart();
    return true;
  });
  // A new build must reach the broker before the previous one is let go. The window can be
  // shortened (tests) or lengthened (slow links) from the service's environment.
  update::TrialSettings trial;
  if (const char* env = std::getenv("OMBRIX_UPDATE_TRIAL_SECONDS")) {
    const long seconds = std::strtol(env, nullptr, 10);
    if (seconds >= 5 && seconds <= 86400) trial.window = std::chrono::seconds(seconds);
  }
  update::EnableTrial(trial);
  // The composition root: never destroyed, as the program ends through EndProcess.
  AgentParts parts;
  // Before an update restarts the agent, running scripts report their outcome, and the trays'
  // socket is given up so the new instance can listen on it at once.
  update::SetRestartGate([&parts] {
    AwaitScriptsBeforeRestart(parts.shared.scripts.actions);
    if (parts.trays) parts.trays->Close();
    // The old connection ends with a disconnect before the new instance reports itself online:
    // its last will would otherwise mark the equipment offline after the hand-over.
    if (parts.session) parts.session->Session().Disconnect();
  });
  Rotate();

  Service service(ServiceManager(ServiceConfig{}));
  auto result = service.Manage([&] { tasks(parts); }, [&] { closeDown(parts); },
                               std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (!result.ok()) {
    Fatal({.Error = result.error(), .Msg = "Error: ", .STDOut = true});
  }
  std::printf("%s\n", result.value().c_str());
  // Background tasks (the broker session among them) are not joined: the broker learns of the
  // end through the last will, and the process ends without tearing libraries down under them.
  EndProcess(0);
}
