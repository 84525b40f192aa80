#include "repeater.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <list>
#include <system_error>

#include "text_codec.h"

namespace ombrix::devservice {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kIdPrefix = "ID:";
// Tells a viewer that a repeater answers and now waits for its id block.
constexpr std::string_view kViewerGreeting = "RFB 000.000\n";
constexpr size_t kRelayChunk = size_t{64} * 1024;
constexpr short kClosed = POLLHUP | POLLERR | POLLRDHUP;

enum class Side { Server, Viewer };

const char* sideName(Side side) {
  return side == Side::Server ? "server" : "viewer";
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void note(const std::string& text) {
  std::cerr << "devservice: repeater: " << text << "\n";
}

bool usableId(std::string_view id) {
  return !id.empty() &&
         std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 127; });
}

// A connection not joined yet: reading its block, then waiting for its partner.
struct Unjoined {
  int fd = -1;
  Side side = Side::Server;
  Clock::time_point deadline;
  std::array<char, kRepeaterBlockSize> block{};
  size_t have = 0;
  std::optional<std::string> id;  // once the block is read
  short revents = 0;
  bool done = false;  // joined or dropped; removed after the round
};

// One direction of a pair: bytes read from one side that the other has not taken yet. While it
// holds any, nothing more is read from that side, so a slow reader slows its writer down.
struct Flow {
  std::vector<char> buffer = std::vector<char>(kRelayChunk);
  size_t begin = 0;
  size_t end = 0;
  bool ended = false;  // the reading side closed
  bool empty() const { return begin == end; }
  bool reading() const { return !ended && empty(); }
};

struct Pair {
  std::string id;
  int server = -1;
  int viewer = -1;
  Flow toViewer;
  Flow toServer;
  bool broken = false;
  short serverRevents = 0;
  short viewerRevents = 0;
};

// Moves what one side sent to the other, as far as both sockets allow without waiting.
void pump(Flow& flow, int from, short fromRevents, int to, bool& broken) {
  if (flow.reading() && (fromRevents & (POLLIN | kClosed)) != 0) {
    const ssize_t n = ::recv(from, flow.buffer.data(), flow.buffer.size(), 0);
    if (n > 0) {
      flow.begin = 0;
      flow.end = static_cast<size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      flow.ended = true;
    }
  }
  if (!flow.empty()) {
    const ssize_t n = ::send(to, flow.buffer.data() + flow.begin, flow.end - flow.begin,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      flow.begin += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      broken = true;
    }
  }
}

struct Address {
  int family = AF_INET;
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<Address> numericLoopback(const std::string& text, int port) {
  const std::string name = SameName(text, "localhost") ? "127.0.0.1" : text;
  Address out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    out.length = sizeof(sockaddr_in);
    return out;
  }
  if (inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1 &&
      IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
    out.family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

// A listening socket on the address and port (0: the system picks), or the reason there is none.
int listenOn(const std::string& address, int port, std::string& error) {
  const auto where = numericLoopback(address, port);
  if (!where) {
    error = "the repeater listens on a loopback address only, not " + address;
    return -1;
  }
  const int fd = ::socket(where->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("cannot open a socket: ") + std::strerror(errno);
    return -1;
  }
  // A run right after another must not wait for the old connections' TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where->storage), where->length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    error =
        "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return -1;
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

}  // namespace

std::optional<std::string> ParseRepeaterBlock(std::string_view block) {
  if (block.size() != kRepeaterBlockSize || !block.starts_with(kIdPrefix)) return std::nullopt;
  std::string_view id = block.substr(kIdPrefix.size());
  id = id.substr(0, id.find('\0'));
  if (!usableId(id)) return std::nullopt;
  return std::string(id);
}

// What only the serving thread touches.
struct Repeater::Loop {
  const RepeaterSettings& settings;
  std::list<Unjoined> unjoined;
  std::list<Pair> pairs;

  explicit Loop(const RepeaterSettings& s) : settings(s) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    for (auto& u : unjoined) closeFd(u.fd);
    for (auto& p : pairs) {
      closeFd(p.server);
      closeFd(p.viewer);
    }
  }

  size_t unjoinedOn(Side side) const {
    return static_cast<size_t>(
        std::count_if(unjoined.begin(), unjoined.end(),
                      [side](const auto& u) { return !u.done && u.side == side; }));
  }

  void drop(Unjoined& u, const std::string& why) {
    note(std::string(sideName(u.side)) + (u.id ? " " + *u.id : std::string()) + " dropped: " + why);
    closeFd(u.fd);
    u.done = true;
  }

  // Takes a connection in, unless its side already holds as many unjoined as the bound.
  Unjoined* admit(int fd, Side side) {
    if (unjoinedOn(side) >= settings.pairs) {
      note(std::string(sideName(side)) + " refused: " + std::to_string(settings.pairs) +
           " already wait");
      ::close(fd);
      return nullptr;
    }
    auto& u = unjoined.emplace_back();
    u.fd = fd;
    u.side = side;
    u.deadline = Clock::now() + settings.wait;
    return &u;
  }

  void acceptAll(int listening, Side side) {
    while (true) {
      const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      Unjoined* u = admit(fd, side);
      if (u && side == Side::Viewer &&
          ::send(fd, kViewerGreeting.data(), kViewerGreeting.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(kViewerGreeting.size())) {
        drop(*u, "the greeting could not be sent");
      }
    }
  }

  // Reads what there is of the block; at its end, the connection joins its partner or waits.
  void readBlock(Unjoined& u) {
    const ssize_t n = ::recv(u.fd, u.block.data() + u.have, u.block.size() - u.have, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      drop(u, "closed after " + std::to_string(u.have) + " bytes of its id block");
      return;
    }
    u.have += static_cast<size_t>(n);
    if (u.have < u.block.size()) return;
    u.id = ParseRepeaterBlock(std::string_view(u.block.data(), u.block.size()));
    if (!u.id) {
      drop(u, "its block is no ID: block with a usable id");
      return;
    }
    place(u);
  }

  // A connection with its id: joined with a waiting partner, else waiting itself. An older one of
  // the same side and id gives way: a server that starts again replaces its earlier connection.
  void place(Unjoined& u) {
    for (auto& other : unjoined) {
      if (&other == &u || other.done || !other.id || *other.id != *u.id) continue;
      if (other.side == u.side) {
        drop(other, "replaced by a newer connection with the same id");
        continue;
      }
      if (pairs.size() >= settings.pairs) {
        drop(u, std::to_string(settings.pairs) + " pairs are already joined");
        return;
      }
      auto& pair = pairs.emplace_back();
      pair.id = *u.id;
      pair.server = u.side == Side::Server ? u.fd : other.fd;
      pair.viewer = u.side == Side::Viewer ? u.fd : other.fd;
      u.fd = other.fd = -1;
      u.done = other.done = true;
      note("pair " + pair.id + " joined");
      return;
    }
    note(std::string(sideName(u.side)) + " " + *u.id + " waits");
  }

  // A side's close is seen only once all it sent has been passed on (nothing is read while
  // bytes wait), so the pair can end at once.
  void relay(Pair& p) {
    pump(p.toViewer, p.server, p.serverRevents, p.viewer, p.broken);
    pump(p.toServer, p.viewer, p.viewerRevents, p.server, p.broken);
    if (p.broken || p.toViewer.ended || p.toServer.ended) {
      note("pair " + p.id + " ended");
      closeFd(p.server);
      closeFd(p.viewer);
    }
  }

  void expire(Clock::time_point now) {
    const auto ms = std::to_string(settings.wait.count()) + " ms";
    for (auto& u : unjoined) {
      if (u.done || now < u.deadline) continue;
      const char* partner = u.side == Side::Server ? "viewer" : "server";
      drop(u, u.id ? std::string("no ") + partner + " within " + ms : "no id block within " + ms);
    }
  }

  void sweep() {
    unjoined.remove_if([](const Unjoined& u) { return u.done; });
    pairs.remove_if([](const Pair& p) { return p.server < 0; });
  }

  int timeoutMs(Clock::time_point now) const {
    if (unjoined.empty()) return -1;
    const auto next = std::min_element(unjoined.begin(), unjoined.end(), [](auto& a, auto& b) {
                        return a.deadline < b.deadline;
                      })->deadline;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60 * 60 * 1000));
  }
};

Repeater::Repeater(RepeaterSettings settings) : settings_(std::move(settings)) {}

Repeater::~Repeater() {
  Stop();
  closeFd(serverListen_);
  closeFd(viewerListen_);
  closeFd(wake_);
  for (auto& a : inbox_) ::close(a.fd);
}

std::optional<std::string> Repeater::Bind() {
  std::string error;
  serverListen_ = listenOn(settings_.address, kRepeaterServerPort, error);
  if (serverListen_ < 0) return error;
  viewerListen_ = listenOn(settings_.address, settings_.viewerPort, error);
  if (viewerListen_ < 0) return error;
  viewerPort_ = boundPort(viewerListen_);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) return std::string("cannot open an eventfd: ") + std::strerror(errno);
  return std::nullopt;
}

std::string Repeater::endpoint(int port) const {
  const bool v6 = settings_.address.find(':') != std::string::npos;
  return (v6 ? "[" + settings_.address + "]" : settings_.address) + ":" + std::to_string(port);
}

std::string Repeater::ServerEndpoint() const {
  return endpoint(kRepeaterServerPort);
}

std::string Repeater::ViewerEndpoint() const {
  return endpoint(viewerPort_);
}

std::optional<std::string> Repeater::Start() {
  loop_ = std::make_unique<Loop>(settings_);
  try {
    thread_ = std::thread([this] {
      try {
        run();
      } catch (const std::exception& e) {
        note(std::string("stopped by ") + e.what());
      }
    });
  } catch (const std::system_error& e) {
    return std::string("cannot start the repeater: ") + e.what();
  }
  return std::nullopt;
}

void Repeater::Stop() {
  {
    std::lock_guard lock(inboxMutex_);
    stopping_ = true;
  }
  if (wake_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
  loop_.reset();
}

AttachedViewer Repeater::AttachViewer(const std::string& id) {
  if (!usableId(id) || id.size() > kRepeaterBlockSize - kIdPrefix.size()) {
    return {nullptr, "the id must be printable ASCII without blanks, at most 247 characters"};
  }
  std::lock_guard lock(inboxMutex_);
  if (stopping_ || !thread_.joinable()) return {nullptr, "the repeater is not running"};
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return {nullptr, std::string("cannot open a socket pair: ") + std::strerror(errno)};
  }
  const int flags = ::fcntl(ends[0], F_GETFL);
  ::fcntl(ends[0], F_SETFL, flags | O_NONBLOCK);
  inbox_.push_back({ends[0], id});
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof(one));
  return {std::make_unique<FileHandle>(ends[1]), {}};
}

void Repeater::run() {
  Loop& loop = *loop_;
  std::vector<pollfd> fds;
  while (true) {
    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    fds.push_back({serverListen_, POLLIN, 0});
    fds.push_back({viewerListen_, POLLIN, 0});
    // A waiting connection is watched only for its close: the server's bytes after its block
    // stay unread until a viewer takes them.
    for (const auto& u : loop.unjoined) {
      fds.push_back({u.fd, static_cast<short>(u.id ? POLLRDHUP : POLLIN), 0});
    }
    for (const auto& p : loop.pairs) {
      const auto events = [](const Flow& in, const Flow& out) {
        return static_cast<short>((in.reading() ? POLLIN : 0) | (out.empty() ? 0 : POLLOUT));
      };
      fds.push_back({p.server, events(p.toViewer, p.toServer), 0});
      fds.push_back({p.viewer, events(p.toServer, p.toViewer), 0});
    }
    const int ready = ::poll(fds.data(), fds.size(), loop.timeoutMs(Clock::now()));
    if (ready < 0 && errno != EINTR) {
      note(std::string("poll failed: ") + std::strerror(errno));
      return;
    }
    const auto now = Clock::now();
    size_t index = 3;
    for (auto& u : loop.unjoined) u.revents = fds[index++].revents;
    for (auto& p : loop.pairs) {
      p.serverRevents = fds[index++].revents;
      p.viewerRevents = fds[index++].revents;
    }

    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof(count));
      std::vector<Attached> taken;
      {
        std::lock_guard lock(inboxMutex_);
        if (stopping_) return;
        taken.swap(inbox_);
      }
      for (auto& a : taken) {
        if (Unjoined* u = loop.admit(a.fd, Side::Viewer)) {
          u->have = u->block.size();
          u->id = std::move(a.id);
          loop.place(*u);
        }
      }
    }
    for (auto& u : loop.unjoined) {
      if (u.done || u.revents == 0) continue;
      if (u.id) {
        loop.drop(u, "closed while it waited");
      } else {
        loop.readBlock(u);
      }
    }
    for (auto& p : loop.pairs) loop.relay(p);
    loop.expire(now);
    loop.sweep();
    if ((fds[1].revents & POLLIN) != 0) loop.acceptAll(serverListen_, Side::Server);
    if ((fds[2].revents & POLLIN) != 0) loop.acceptAll(viewerListen_, Side::Viewer);
  }
}

}  // namespace ombrix::devservice
