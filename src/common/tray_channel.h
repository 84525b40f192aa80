// The local channel between the agent and the trays of the desktop sessions.
//
// The agent asks and the tray acts: the agent's socket speaks SP SURVEYOR and listens on
// "ipc://" + SocketFile, every tray's socket speaks SP RESPONDENT and dials it. A survey is the
// JSON text of a CommandMSG; the only reply is the screenshot's Base64 PNG text.
//
// The socket file is open to every local user (mode 0777) so that the tray of any desktop
// session can reach it. Each side therefore checks who is at the other end before it lets a
// message through: the agent keeps a peer only when that process runs the installed tray program
// or runs as the superuser, and a tray talks only to a listener that runs as the superuser.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "result.h"

namespace ombrix {

// How long the agent accepts replies to one survey.
inline constexpr std::chrono::milliseconds kSurveyTime{2000};
// The largest message either side accepts; a peer that sends a larger one is disconnected.
inline constexpr size_t kMaxIPCMessage = 1024 * 1024;

// "ipc://" followed by the socket file.
std::string IPCAddress(const std::string& socket_file);

// The process that runs at the other end of a connection, as the kernel recorded it when the
// connection was made (SO_PEERCRED).
struct PeerCredentials {
  uint64_t uid = 0;
  uint64_t pid = 0;
};
Result<PeerCredentials> SocketPeer(int fd);

// Whether the process pid runs the program file at program_file: the executable that the
// kernel has mapped for it (/proc/<pid>/exe) is the same file (device and inode) as the one
// installed there. Path texts are not compared, so a file elsewhere that merely carries the
// name, or a program started from a file that has since been replaced, does not pass.
bool ProcessRunsProgram(uint64_t pid, const std::string& program_file);

// A refused peer comes back at once, again and again: the first refusal is logged, then at most
// one line a minute with the number of refusals since, so that no local user can fill the disk
// with them.
class RefusalLog {
 public:
  void Note(const std::string& text);
  uint64_t Total() const;

 private:
  mutable std::mutex mu_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  uint64_t unlogged_ = 0;
  uint64_t total_ = 0;
};

}  // namespace ombrix
