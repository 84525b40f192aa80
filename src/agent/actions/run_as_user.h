// Programs started for the person at the equipment, in their desktop session: the confirmation
// dialog and the chat application.
#pragma once

#include <string>
#include <vector>

#include "active_user.h"
#include "child_process.h"
#include "result.h"

namespace ombrix {

// A program prepared to run as the desktop user on their display; not started yet.
struct UserProgram {
  std::string Path;
  std::vector<std::string> Argv;  // Argv[0] is Path
  ChildProcess::Options Options;  // the user's credentials, and DISPLAY in the environment

  // Starts it; the caller does not wait for it (the handle reaps it when it ends).
  Result<ChildProcess> Start() const { return ChildProcess::Start(Path, Argv, Options); }
};

// The person at the screen: the user the login manager names for the active session of seat0,
// with their credentials. Refused when no such user is named (the lookup's fallback is the
// agent's own account) and when that user is root: a program started for the person at the
// screen must never get the superuser's rights.
struct DesktopUser {
  UserAccount Account;
  Credentials Creds;
};
Result<DesktopUser> DesktopUserForPrograms();

// Prepares path with args to run as the user of the active session of seat0 (user and primary
// group ids, and the user's supplementary groups) with the agent's environment and
// "DISPLAY=<active display>". When DesktopUserForPrograms refuses, the program is not prepared
// at all.
Result<UserProgram> CmdAsUser(const std::string& path, const std::vector<std::string>& args);

// The agent's environment for a program of the user: env without any DISPLAY entry, then
// "DISPLAY=<display>" at the end.
std::vector<std::string> UserEnvironment(char** env, const std::string& display);

}  // namespace ombrix
