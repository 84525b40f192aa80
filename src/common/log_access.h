// Who may read and write a program's log files in the shared logs folder.
#pragma once

#include <sys/types.h>

#include <string>

namespace ombrix {

struct LogFileAccess {
  mode_t mode = 0644;
  std::string group;     // the files' group, by name; empty (or unknown): the writer's own
  bool perUser = false;  // each user's own file: "<program>-<user id>-<date>.log"
};

// The agent's: written by root, read by root and the adm group, as the system's own logs.
inline const LogFileAccess kAgentLogAccess{.mode = 0640, .group = "adm", .perUser = false};
// A desktop program's: one file per user, which only that user (and root) may read or write.
inline const LogFileAccess kUserLogAccess{.mode = 0600, .group = "", .perUser = true};

// Names the program whose files are written ("ombrix-agent") and who may use them; the form
// that takes a mode alone (log.h) gives the program one daily file of that mode. Must run before
// the first entry. Files of the program's own user found with other access are given this one
// when the log opens them and at each rotation.
void InitLog(std::string program_name, LogFileAccess access);

}  // namespace ombrix
