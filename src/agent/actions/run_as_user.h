// Programs started for the person at the equipment, in their desktop session: the confirmation
// dialog and the chat application.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "active_user.h"
#include "child_process.h"
#include "result.h"

namespace ombrix {

// Where a program of the user finds their desktop session: the display, and, when known, the
// user's home and the X server's authority file (its cookie).
struct UserSession {
  std::string Display;
  std::string Home;
  std::string XAuthority;
};

// A program prepared to run as the desktop user on their display; not started yet.
struct UserProgram {
  std::string Path;
  std::vector<std::string> Argv;  // Argv[0] is Path
  ChildProcess::Options Options;  // the user's credentials and session (UserEnvironment)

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

// The session of user on display, as UserEnvironment takes it.
UserSession SessionOf(const DesktopUser& user, const std::string& display);

// Prepares path with args to run as the user of the active session of seat0 (user and primary
// group ids, and the user's supplementary groups) with the agent's environment and the user's
// session on the active display (UserEnvironment). When DesktopUserForPrograms refuses, the
// program is not prepared at all.
Result<UserProgram> CmdAsUser(const std::string& path, const std::vector<std::string>& args);

// The agent's environment for a program of the user: env without its DISPLAY entries (and its
// HOME and XAUTHORITY entries where session names them), then "DISPLAY=<display>", "HOME=<home>"
// and "XAUTHORITY=<file>" at the end. A service has no HOME of the user's and no cookie, and an X
// server started by a login manager refuses a client that brings no cookie.
std::vector<std::string> UserEnvironment(char** env, const UserSession& session);

// The X authority file of uid's session on display: the XAUTHORITY of one of the user's own
// processes on that display (every program of a desktop session carries it), else the home's
// .Xauthority. Only a regular file owned by uid counts; empty when there is none. proc is the
// process file system's root.
std::string XAuthorityOf(uid_t uid, const std::string& home, const std::string& display,
                         const std::string& proc = "/proc");

}  // namespace ombrix
