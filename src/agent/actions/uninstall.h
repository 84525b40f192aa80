// Uninstall: the agent removes itself by starting a shell script detached from itself, since
// stopping the service ends the very process that does the work.
#pragma once

#include <string>

#include "result.h"

namespace ombrix::uninstaller {

// What the script works on.
struct ScriptInputs {
  std::string InstallDir;    // /opt/ombrix
  std::string ProgressLog;   // /tmp/log.<stamp>
  std::string LogDir;        // the logs folder
  std::string ShortcutFile;  // the desktop shortcut's file name, one path component
};

// The script text. Every input reaches it as a single-quoted word, never as code.
std::string Script(const ScriptInputs& in);

// The shortcut's file name from the configured name: its last path component, "Tickets" when
// that is empty, with ".desktop" appended.
std::string ShortcutFile(const std::string& shortcut_name);

// Writes the script into a fresh root-only folder and starts it in a process group of its own;
// returns once it runs.
Error Do();

// Logs the reason, then Do.
Error DoWithReason(const std::string& reason);

// The command line's "uninstall": next is the following argument ("--yes" asks nothing).
// Reads the answer from standard input; the text to print, or the error.
Result<std::string> CommandLine(const std::string& next);

}  // namespace ombrix::uninstaller
