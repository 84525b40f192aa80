#include "tray_channel.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "log.h"

namespace ombrix {

std::string IPCAddress(const std::string& socket_file) {
  return "ipc://" + socket_file;
}

Result<PeerCredentials> SocketPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return ErrnoError("SO_PEERCRED", errno);
  return PeerCredentials{.uid = cred.uid, .pid = static_cast<uint64_t>(cred.pid)};
}

bool ProcessRunsProgram(uint64_t pid, const std::string& program_file) {
  if (pid == 0 || program_file.empty()) return false;
  struct stat exe {
  }, program{};
  const std::string link = fmt::format("/proc/{}/exe", pid);
  if (::stat(link.c_str(), &exe) != 0 || ::stat(program_file.c_str(), &program) != 0) return false;
  return exe.st_dev == program.st_dev && exe.st_ino == program.st_ino;
}

void RefusalLog::Note(const std::string& text) {
  const auto now = std::chrono::steady_clock::now();
  uint64_t more = 0;
  {
    std::lock_guard lock(mu_);
    ++total_;
    if (logged_ && now - last_ < std::chrono::minutes(1)) {
      ++unlogged_;
      return;
    }
    logged_ = true;
    last_ = now;
    more = std::exchange(unlogged_, 0);
  }
  std::string msg = text;
  if (more > 0) msg += fmt::format(" (e outras {} recusas desde o último aviso)", more);
  LogWarning(msg);
}

uint64_t RefusalLog::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace ombrix
