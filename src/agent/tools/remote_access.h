// Remote access: x11vnc, installed on demand with the system's package manager and started as
// the person at the screen, connecting out to the service's VNC repeater so that nothing has to
// be opened on the equipment. Splashtop has the same commands; here they only refresh the
// remote-access tools inventory.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "inventory/run_tool.h"
#include "result.h"
#include "tools/child_set.h"

namespace ombrix::vnc {

// The repeater's port: every connection goes to it.
inline constexpr int kRepeaterPort = 5500;

// Installs or removes x11vnc so that its presence matches should_be_installed; with refresh,
// publishes the remote-access tools section ("ra_tools") forced afterwards. tools runs the
// programs of that section.
void CheckInstallation(const inventory::ToolRunner& tools, bool should_be_installed,
                       bool refresh_inventory);

// Installs x11vnc (yum: epel-release first; else apt) when it is not on the search path. Only
// one Install or Uninstall runs at a time: a call while one runs returns at once, without error.
// Every attempt that runs ends by publishing "ra_tools" forced.
Error Install(const inventory::ToolRunner& tools);
// Removes x11vnc (yum remove, or apt purge), on the same terms as Install.
Error Uninstall(const inventory::ToolRunner& tools);

// The x11vnc sessions this agent started are kept in one ChildSet, by their handles: only these
// are ever signalled, so no process of a user can be mistaken for one.

// Ends (SIGTERM) the sessions in the set that still run; nothing else.
void StopInstances(ChildSet& sessions);

// Installs x11vnc when needed, ends the running sessions of the set and starts a new one for the
// active desktop user in a task of its own, which keeps it in the set while it runs and holds a
// share of the set until it ends. It connects to the repeater at host with id. When seat0's
// active session is a Wayland session it only logs an error naming the type: x11vnc serves X
// displays only.
void RemoteAccess(const std::shared_ptr<ChildSet>& sessions, const inventory::ToolRunner& tools,
                  const std::string& repeater_id, const std::string& repeater_host);

// "repeater=ID:<id>+<host>:5500". An id or host with a blank or a control character is refused:
// the text would no longer say one thing to x11vnc.
Result<std::string> ConnectionText(const std::string& repeater_id,
                                   const std::string& repeater_host);

// x11vnc's arguments after its own name, in the order x11vnc is given them.
std::vector<std::string> SessionArguments(const std::string& connection, const std::string& display,
                                          const std::string& log_file);

// The VNC log file, in the shared logs folder.
std::string LogFilePath();

// Creates the log file when it is missing and gives it to uid:gid. The folder is writable by
// every user: a link, a non-regular file or a file with more than one name at the path is
// replaced, never followed, and the owner is set through the open descriptor.
Error PrepareLogFile(const std::string& path, uid_t uid, gid_t gid);

// The number of sessions of the set that still run.
size_t RunningSessions(const ChildSet& sessions);

}  // namespace ombrix::vnc

namespace ombrix::splashtop {

// Splashtop does not exist on this platform: the check only publishes "ra_tools" forced (with
// refresh); the rest does nothing.
void CheckInstallation(const inventory::ToolRunner& tools, bool should_be_installed,
                       bool refresh_inventory);
Error Install();
Error Uninstall();
void CreateConnection(const std::string& session_password, const std::string& requested_permission);

}  // namespace ombrix::splashtop
