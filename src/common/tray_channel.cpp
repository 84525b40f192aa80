#include "tray_channel.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nng/transport/ipc/ipc.h>

#include "log.h"

namespace ombrix {

std::string IPCAddress(const std::string& socket_file) {
  return "ipc://" + socket_file;
}

Error NngError(int code) {
  return Error::New(nng_strerror(code));
}

Result<NngMsg> TextMessage(const std::string& text) {
  nng_msg* raw = nullptr;
  if (int rv = nng_msg_alloc(&raw, 0)) return NngError(rv);
  NngMsg msg(raw);
  if (int rv = nng_msg_append(raw, text.data(), text.size())) return NngError(rv);
  return msg;
}

std::string MessageText(nng_msg* msg) {
  return std::string(static_cast<const char*>(nng_msg_body(msg)), nng_msg_len(msg));
}

Result<PeerCredentials> PipePeer(nng_pipe pipe) {
  PeerCredentials peer;
  if (int rv = nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &peer.uid)) return NngError(rv);
  if (int rv = nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_PID, &peer.pid)) return NngError(rv);
  return peer;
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
  LogEntry{.Level = kWarning, .Msg = msg}.New();
}

uint64_t RefusalLog::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace ombrix
