#include <gtk/gtk.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "build_config.h"
#include "log.h"
#include "log_access.h"
#include "scoped_env.h"
#include "selfupdate.h"
#include "settings.h"
#include "tasks.h"
#include "tray_entry.h"
#include "tray_indicator.h"

int main(int argc, char** argv) {
  using namespace ombrix;
  using namespace ombrix::tray;
  InitSettings(Program::Tray);
  // The logs folder is shared by the trays of every user of the machine: each keeps a file of
  // its own there.
  InitLog(kTrayName, kUserLogAccess);
  // A restart into a new build names this process, so the new instance waits for it to leave.
  update::Init(kTrayName, kTrayVersion, [] {
    MarkReplacement();
    return false;
  });
  update::SetLegacy(build::kLegacy);
  Rotate();

  if (argc > 1) EndProcess(RunCommand(std::vector<std::string>(argv + 1, argv + argc)));

  AwaitReplacedInstance();
  // Only this user's own trays count: any user can start a process of that name.
  if (auto pids = GetPID(kTrayName, false); pids.ok() && OwnInstances(*pids).size() > 1) {
    Fatal({.Msg = fmt::format("{} já está em execução", kTrayName), .STDOut = true});
  }

  {
    // A status icon and its menu draw nothing with OpenGL, and GTK's probe for it at start-up
    // maps the whole GL stack (Mesa's driver and LLVM, most of the tray's memory). The switch is
    // read once, here, whatever the user's environment says; the programs the tray opens later
    // get the user's own value back.
    const ScopedEnv noGl("GDK_GL", "disable");
    gtk_init(&argc, &argv);
  }
  Indicator indicator;
  indicator.Run();
  EndProcess(0);
}
