#include "commands/tray_surveyor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "log.h"
#include "settings.h"
#include "sp_ipc.h"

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

namespace {
// A reply carries the survey's backtrace in front of its body.
constexpr size_t kMaxFrame = kMaxIPCMessage + 4 * sp::kMaxHops;
}  // namespace

struct Surveyor::Peer {
  sp::Conn conn;
  PeerCredentials cred;
  bool announced = false;
};

struct Surveyor::Waiter {
  uint32_t id = 0;
  std::optional<Result<std::string>> outcome;
};

Surveyor::Surveyor(std::string tray_file, GraphicalSessionCheck has_graphical_session,
                   SeatUserLookup seat_user)
    : trayFile_(std::move(tray_file)),
      hasGraphicalSession_(std::move(has_graphical_session)),
      seatUser_(std::move(seat_user)) {}

bool Surveyor::hasUserPeers() const {
  for (const auto& [fd, peer] : peers_) {
    if (peer->cred.uid != 0) return true;
  }
  return false;
}

bool Surveyor::admit(int fd, PeerCredentials& out) {
  auto peer = SocketPeer(fd);
  if (!peer.ok()) {
    refusals_.Note("Conexão IPC recusada: não foi possível identificar o processo: " +
                   peer.error().Text());
    return false;
  }
  out = peer.value();
  if (peer->uid == 0) return true;
  if (!ProcessRunsProgram(peer->pid, trayFile_)) {
    refusals_.Note(
        fmt::format("Conexão IPC recusada: o processo {} (usuário {}) não é o programa da bandeja",
                    peer->pid, peer->uid));
    return false;
  }
  // The tray answers screenshots of a desktop: only the user of a graphical session may serve it.
  auto graphical = hasGraphicalSession_ ? hasGraphicalSession_(static_cast<uid_t>(peer->uid))
                                        : Result<bool>(false);
  if (graphical.ok() && *graphical) return true;
  refusals_.Note(
      fmt::format("Conexão IPC recusada: o usuário {} do processo {} não tem sessão gráfica{}",
                  peer->uid, peer->pid, graphical.ok() ? "" : ": " + graphical.error().Text()));
  return false;
}

uint64_t Surveyor::ConnectedPeers() const {
  std::lock_guard lock(mu_);
  uint64_t n = 0;
  for (const auto& [fd, peer] : peers_) n += peer->conn.Ready() ? 1 : 0;
  return n;
}

Error Surveyor::Open() {
  if (wakeFd_.get() >= 0) return {};
  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wakeFd_.get() < 0) return ErrnoError("eventfd", errno);
  return {};
}

void Surveyor::wake() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
}

Error Surveyor::Listen(const std::string& socket_file) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || wakeFd_.get() < 0) return sp::Closed();
  }
  if (listenFd_.get() >= 0) return sp::AddressInUse();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_file.size() >= sizeof addr.sun_path)
    return ErrnoError("listen " + socket_file, ENAMETOOLONG);
  std::memcpy(addr.sun_path, socket_file.c_str(), socket_file.size() + 1);
  bool in_use = false;
  auto attempt = [&](UniqueFd& fd) -> Error {
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return ErrnoError("socket", errno);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      in_use = errno == EADDRINUSE;
      if (in_use) return sp::AddressInUse();
      return ErrnoError("bind " + socket_file, errno);
    }
    return {};
  };
  UniqueFd fd;
  Error err = attempt(fd);
  if (in_use && staleSocketFile(socket_file)) {
    ::unlink(socket_file.c_str());
    err = attempt(fd);
  }
  if (!err.ok()) return err;
  // Nobody can connect before listen(), so the file has its mode before any tray sees it.
  struct stat st {};
  if (::chmod(socket_file.c_str(), 0777) != 0 || ::lstat(socket_file.c_str(), &st) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    const int e = errno;
    ::unlink(socket_file.c_str());
    return ErrnoError("listen " + socket_file, e);
  }
  socketFile_ = socket_file;
  fileDev_ = st.st_dev;
  fileIno_ = st.st_ino;
  listenFd_ = std::move(fd);
  thread_ = std::thread([this] { loop(); });
  ::pthread_setname_np(thread_.native_handle(), "ombrix-ipc");
  return {};
}

void Surveyor::acceptPeers() {
  for (;;) {
    UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Out of descriptors or memory: the listener stays readable, so pause instead of
        // spinning until something is freed.
        LogError("", ErrnoError("accept", errno));
        pollfd pfd{.fd = wakeFd_.get(), .events = POLLIN, .revents = 0};
        ::poll(&pfd, 1, 100);
      }
      return;
    }
    PeerCredentials cred;
    if (!admit(fd.get(), cred)) continue;
    const int key = fd.get();
    auto peer = std::make_unique<Peer>(
        Peer{sp::Conn(std::move(fd), sp::kSurveyor, sp::kRespondent, kMaxFrame), cred});
    std::lock_guard lock(mu_);
    if (peer->conn.Flush().ok()) peers_.emplace(key, std::move(peer));
  }
}

void Surveyor::settle(Result<std::string> outcome) {
  if (!waiter_) return;
  waiter_->outcome = std::move(outcome);
  waiter_ = nullptr;
  cv_.notify_all();
}

void Surveyor::handleFrame(const std::string& frame) {
  auto msg = sp::SplitBacktrace(frame);
  if (!msg.ok()) return;
  // Only the first reply to the survey being waited for counts; late ones, replies to earlier
  // surveys and replies nobody waits for are dropped.
  if (waiter_ && waiter_->id == msg->surveyId) settle(std::string(msg->body));
}

void Surveyor::Watch(Liveness& liveness) {
  heartbeat_ = liveness.Join("canal das bandejas", [this] { wake(); });
}

void Surveyor::loop() {
  std::vector<pollfd> fds;
  for (;;) {
    heartbeat_.Beat();
    fds.clear();
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      fds.push_back({.fd = wakeFd_.get(), .events = POLLIN, .revents = 0});
      fds.push_back({.fd = listenFd_.get(), .events = POLLIN, .revents = 0});
      for (const auto& [fd, peer] : peers_) {
        const short out = peer->conn.WantsWrite() ? POLLOUT : 0;
        fds.push_back({.fd = fd, .events = static_cast<short>(POLLIN | out), .revents = 0});
      }
    }
    // No timeout: an idle channel wakes only when the watchdog asks it to show it turns.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) {
      uint64_t n = 0;
      (void)!::read(wakeFd_.get(), &n, sizeof n);
    }
    if (fds[1].revents) acceptPeers();
    std::vector<std::string> announce;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto it = peers_.find(fds[i].fd);
        if (it == peers_.end()) continue;
        Peer& peer = *it->second;
        std::vector<std::string> frames;
        Error err;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) err = peer.conn.Read(frames);
        for (const auto& frame : frames) handleFrame(frame);
        if (peer.conn.Ready() && !peer.announced) {
          peer.announced = true;
          announce.push_back(fmt::format("Conexão IPC aceita: processo {} (usuário {})",
                                         peer.cred.pid, peer.cred.uid));
        }
        if (err.ok() && peer.conn.WantsWrite()) err = peer.conn.Flush();
        if (!err.ok()) peers_.erase(it);
      }
    }
    // Logged once the peer takes part in surveys, so the log tells when a tray can be asked.
    for (const auto& line : announce) LogInfo(line);
  }
}

Result<std::string> Surveyor::Send(const std::string& text, bool wait) {
  auto fail = [](const char* what, Error err) -> Result<std::string> {
    LogError(what, err);
    return err;
  };
  // Asked afresh for every survey (the user at the screen changes with a switch of sessions),
  // on the bus and so without the lock, and only when a user's tray could be asked at all.
  std::optional<uint64_t> desktop;
  bool user_peers = false;
  {
    std::lock_guard lock(mu_);
    user_peers = hasUserPeers();
  }
  if (user_peers && seatUser_) {
    if (auto who = seatUser_(); who.ok()) desktop = *who;
  }
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    return fail("Falha ao enviar mensagem via IPC: ", sp::Closed());
  }
  // A new survey ends the one before it.
  settle(sp::Canceled());
  lastId_ = (lastId_ + 1) & ~sp::kSurveyIdBit;
  const uint32_t id = lastId_ | sp::kSurveyIdBit;
  const auto header = sp::SurveyIdHeader(id);
  bool more = false;
  for (auto& [fd, peer] : peers_) {
    if (!peer->conn.Ready()) continue;
    if (peer->cred.uid != 0 && peer->cred.uid != desktop) continue;
    // A peer that has not taken what it was sent misses this survey.
    if (peer->conn.Pending() > kMaxIPCMessage) continue;
    peer->conn.Queue(std::string_view(header.data(), header.size()), text);
    // A broken connection is found and dropped by the loop.
    (void)peer->conn.Flush();
    more = more || peer->conn.WantsWrite();
  }
  if (more) wake();
  if (!wait) return std::string();
  Waiter waiter{.id = id, .outcome = std::nullopt};
  waiter_ = &waiter;
  cv_.wait_until(lock, std::chrono::steady_clock::now() + kSurveyTime,
                 [&] { return waiter.outcome.has_value(); });
  if (!waiter.outcome) {
    waiter_ = nullptr;
    waiter.outcome = sp::TimedOut();
  }
  lock.unlock();
  if (!waiter.outcome->ok())
    return fail("Falha ao receber resposta via IPC: ", waiter.outcome->error());
  return std::move(*waiter.outcome);
}

void Surveyor::Close() {
  std::lock_guard close_lock(closeMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    stop_ = true;
    settle(sp::Closed());
  }
  if (thread_.joinable()) {
    wake();
    thread_.join();
  }
  // A closed channel is not a stopped one.
  heartbeat_ = Heartbeat();
  {
    std::lock_guard lock(mu_);
    peers_.clear();
  }
  if (listenFd_.get() >= 0) {
    // Only the file this listener made: a later agent may already have put its own there.
    struct stat st {};
    if (::lstat(socketFile_.c_str(), &st) == 0 && st.st_dev == fileDev_ && st.st_ino == fileIno_)
      ::unlink(socketFile_.c_str());
    listenFd_.reset();
  }
}

Surveyor::~Surveyor() {
  Close();
}

}  // namespace ombrix
