#include "commands/tray_surveyor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>
#include <nng/protocol/survey0/survey.h>

#include "log.h"
#include "settings.h"

namespace ombrix {
namespace {

// Listening failed because the path is taken. Whether it is a socket file on which nobody
// accepts (left behind by a run that ended without closing it): only then may it be removed.
bool staleSocketFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return false;
  if (errno == ECONNREFUSED) return true;
  if (errno != EINPROGRESS && errno != EAGAIN) return false;
  // A listener that is alive but busy: give it 100 ms to show itself.
  pollfd pfd{.fd = fd.get(), .events = POLLOUT, .revents = 0};
  if (::poll(&pfd, 1, 100) <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err == ECONNREFUSED;
}

}  // namespace

Error MakeRunDir(const std::string& run_dir) {
  struct stat st {};
  if (::stat(run_dir.c_str(), &st) == 0) return {};
  // Created closed and then opened to exactly 0755: the umask plays no part, and there is no
  // moment at which another user could write into it.
  if (::mkdir(run_dir.c_str(), 0700) != 0) return ErrnoError("mkdir " + run_dir, errno);
  if (::chmod(run_dir.c_str(), 0755) != 0) return ErrnoError("chmod " + run_dir, errno);
  return {};
}

// ---- Surveyor -------------------------------------------------------------------------------

Surveyor::Surveyor(std::string tray_file, GraphicalSessionCheck has_graphical_session)
    : trayFile_(std::move(tray_file)), hasGraphicalSession_(std::move(has_graphical_session)) {}

void Surveyor::onPipeAdd(nng_pipe p, nng_pipe_ev, void* arg) {
  auto* self = static_cast<Surveyor*>(arg);
  NngPipe pipe(nng_pipe_id(p));
  auto peer = PipePeer(p);
  if (!peer.ok()) {
    self->refusals_.Note("Conexão IPC recusada: não foi possível identificar o processo: " +
                         peer.error().Text());
    return;
  }
  if (peer->uid == 0) {
    pipe.release();
    return;
  }
  if (!ProcessRunsProgram(peer->pid, self->trayFile_)) {
    self->refusals_.Note(
        fmt::format("Conexão IPC recusada: o processo {} (usuário {}) não é o programa da bandeja",
                    peer->pid, peer->uid));
    return;
  }
  // The tray answers screenshots of a desktop: only the user of a graphical session may serve it.
  auto graphical =
      self->hasGraphicalSession_ ? self->hasGraphicalSession_(peer->uid) : Result<bool>(false);
  if (graphical.ok() && *graphical) {
    pipe.release();
    return;
  }
  self->refusals_.Note(
      fmt::format("Conexão IPC recusada: o usuário {} do processo {} não tem sessão gráfica{}",
                  peer->uid, peer->pid, graphical.ok() ? "" : ": " + graphical.error().Text()));
}

void Surveyor::onPipeCount(nng_pipe p, nng_pipe_ev event, void* arg) {
  auto* self = static_cast<Surveyor*>(arg);
  // Pipes dropped by the check are removed without ever having been added: count only the
  // removal of pipes that were added.
  {
    std::lock_guard lock(self->peersMu_);
    if (event == NNG_PIPE_EV_ADD_POST) self->peers_.insert(nng_pipe_id(p));
    if (event == NNG_PIPE_EV_REM_POST) self->peers_.erase(nng_pipe_id(p));
  }
  // Logged once the peer takes part in surveys, so the log tells when a tray can be asked.
  if (event == NNG_PIPE_EV_ADD_POST) {
    auto peer = PipePeer(p);
    LogEntry{.Level = kInfo,
             .Msg = peer.ok() ? fmt::format("Conexão IPC aceita: processo {} (usuário {})",
                                            peer->pid, peer->uid)
                              : std::string("Conexão IPC aceita")}
        .New();
  }
}

uint64_t Surveyor::ConnectedPeers() const {
  std::lock_guard lock(peersMu_);
  return peers_.size();
}

Error Surveyor::Open() {
  nng_socket sock{};
  if (int rv = nng_surveyor0_open(&sock)) return NngError(rv);
  socket_.reset(sock.id);
  if (int rv = nng_pipe_notify(sock, NNG_PIPE_EV_ADD_PRE, &Surveyor::onPipeAdd, this))
    return NngError(rv);
  for (nng_pipe_ev ev : {NNG_PIPE_EV_ADD_POST, NNG_PIPE_EV_REM_POST}) {
    if (int rv = nng_pipe_notify(sock, ev, &Surveyor::onPipeCount, this)) return NngError(rv);
  }
  if (int rv = nng_socket_set_ms(sock, NNG_OPT_SURVEYOR_SURVEYTIME, kSurveyTime.count()))
    return NngError(rv);
  if (int rv = nng_socket_set_size(sock, NNG_OPT_RECVMAXSZ, kMaxIPCMessage)) return NngError(rv);
  return {};
}

Error Surveyor::Listen(const std::string& socket_file) {
  const std::string address = IPCAddress(socket_file);
  auto attempt = [&]() -> int {
    nng_listener raw{};
    if (int rv = nng_listener_create(&raw, nng_socket{socket_.get()}, address.c_str())) return rv;
    NngListener listener(raw.id);
    // Set on the listener, so the file has the mode from its first moment on.
    if (int rv = nng_listener_set_int(raw, NNG_OPT_IPC_PERMISSIONS, 0777)) return rv;
    if (int rv = nng_listener_start(raw, 0)) return rv;
    listener.release();  // the socket owns it from now on
    return 0;
  };
  int rv = attempt();
  if (rv == NNG_EADDRINUSE && staleSocketFile(socket_file)) {
    ::unlink(socket_file.c_str());
    rv = attempt();
  }
  if (rv != 0) return NngError(rv);
  // The mode is the one thing every tray depends on: make sure of it.
  if (::chmod(socket_file.c_str(), 0777) != 0) return ErrnoError("chmod " + socket_file, errno);
  return {};
}

Result<std::string> Surveyor::Send(const std::string& text, bool wait) {
  const nng_socket sock{socket_.get()};
  auto fail = [](const char* what, Error err) -> Result<std::string> {
    LogEntry{.Level = kError, .Error = err, .Msg = what}.New();
    return err;
  };
  auto msg = TextMessage(text);
  if (!msg.ok()) return fail("Falha ao enviar mensagem via IPC: ", msg.error());
  NngAio aio;
  if (wait) {
    nng_aio* raw = nullptr;
    if (int rv = nng_aio_alloc(&raw, nullptr, nullptr))
      return fail("Falha ao receber resposta via IPC: ", NngError(rv));
    aio.reset(raw);
  }
  {
    // Sending ends the survey before this one and fails its pending receive. The receive of
    // this survey starts before anyone else can send, so a survey that follows always finds it
    // and ends it; it can never pick up a reply meant for a later survey.
    std::lock_guard lock(sendMu_);
    if (int rv = nng_sendmsg(sock, msg->get(), 0))
      return fail("Falha ao enviar mensagem via IPC: ", NngError(rv));
    msg->release();
    if (!wait) return std::string();
    nng_recv_aio(sock, aio.get());
  }
  // Bounded by the survey time, which the socket applies to the receive.
  nng_aio_wait(aio.get());
  if (int rv = nng_aio_result(aio.get()))
    return fail("Falha ao receber resposta via IPC: ", NngError(rv));
  NngMsg reply(nng_aio_get_msg(aio.get()));
  return MessageText(reply.get());
}

void Surveyor::Close() {
  std::lock_guard lock(closeMu_);
  if (closed_ || !socket_) return;
  closed_ = true;
  // The number stays in socket_ for senders that may still read it (they get "closed");
  // closed_ keeps it from being closed twice.
  nng_close(nng_socket{socket_.get()});
}

Surveyor::~Surveyor() {
  Close();
  (void)socket_.release();
}

}  // namespace ombrix
