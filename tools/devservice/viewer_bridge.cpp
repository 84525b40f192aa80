#include "viewer_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>

#include "websocket.h"

namespace ombrix::devservice {

namespace {

using Clock = std::chrono::steady_clock;

// Past this much unsent data a side is not read from, so that a slow peer slows the other.
constexpr size_t kBacklog = size_t{1} << 20;
constexpr int kTickMs = 200;
// How long the browser gets to answer our close before the connection is dropped.
constexpr auto kCloseGrace = std::chrono::seconds(2);

bool sameAddress(const sockaddr_storage& address, const std::string& text, int port) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    in_addr wanted{};
    return inet_pton(AF_INET, text.c_str(), &wanted) == 1 && v4.sin_addr.s_addr == wanted.s_addr &&
           ntohs(v4.sin_port) == port;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    in6_addr wanted{};
    return inet_pton(AF_INET6, text.c_str(), &wanted) == 1 &&
           IN6_ARE_ADDR_EQUAL(&v6.sin6_addr, &wanted) && ntohs(v6.sin6_port) == port;
  }
  return false;
}

void makeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

enum class Io { kProgress, kWouldBlock, kClosed };

// Reads what is there into out.
Io readSome(int fd, std::string& out) {
  std::array<char, size_t{64} * 1024> chunk;
  const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
  if (n > 0) {
    out.append(chunk.data(), static_cast<size_t>(n));
    return Io::kProgress;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Io::kWouldBlock;
  return Io::kClosed;
}

Io writeSome(int fd, std::string& pending) {
  if (pending.empty()) return Io::kWouldBlock;
  const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
  if (n > 0) {
    pending.erase(0, static_cast<size_t>(n));
    return Io::kProgress;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Io::kWouldBlock;
  return Io::kClosed;
}

// Sends what is left, then (unless the browser's close came first) waits a little for the
// browser's answering close.
void finish(int browser, std::string pending, bool awaitClose = true) {
  const auto deadline = Clock::now() + kCloseGrace;
  std::string ignored;
  while (Clock::now() < deadline && (awaitClose || !pending.empty())) {
    pollfd fd{browser, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&fd, 1, kTickMs) < 0 && errno != EINTR) return;
    if ((fd.revents & POLLOUT) && writeSome(browser, pending) == Io::kClosed) return;
    if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) && readSome(browser, ignored) == Io::kClosed) {
      return;
    }
    ignored.clear();
  }
}

}  // namespace

int FindConnectionSocket(const std::string& localAddress, int localPort,
                         const std::string& remoteAddress, int remotePort) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    int fd = -1;
    const auto [ptr, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (error != std::errc() || ptr != name.data() + name.size()) continue;
    sockaddr_storage local{};
    sockaddr_storage remote{};
    socklen_t localSize = sizeof(local);
    socklen_t remoteSize = sizeof(remote);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
      continue;
    }
    if (sameAddress(local, localAddress, localPort) &&
        sameAddress(remote, remoteAddress, remotePort)) {
      return fd;
    }
  }
  return -1;
}

void RefuseViewer(int browser, std::string handshake, uint16_t code, std::string_view reason) {
  makeNonBlocking(browser);
  finish(browser, std::move(handshake) + EncodeClose(code, reason));
}

BridgeEnd RunViewerBridge(int browser, int repeater, std::string handshake,
                          const std::atomic<bool>& stopping) {
  makeNonBlocking(browser);
  makeNonBlocking(repeater);
  FrameDecoder decoder;
  std::string toBrowser = std::move(handshake);  // then encoded frames
  std::string toRepeater;                        // the viewer's bytes
  std::string incoming;
  bool serverSpoke = false;  // a joined server's greeting arrived

  const auto closeWith = [&](uint16_t code, std::string reason) {
    toBrowser += EncodeClose(code, reason);
    finish(browser, std::move(toBrowser));
    return BridgeEnd{code, std::move(reason)};
  };

  while (true) {
    if (stopping) return closeWith(ws_close::kGoingAway, "the development service is stopping");
    std::array<pollfd, 2> fds{};
    fds[0] = {browser,
              static_cast<short>((toRepeater.size() < kBacklog ? POLLIN : 0) |
                                 (toBrowser.empty() ? 0 : POLLOUT)),
              0};
    fds[1] = {repeater,
              static_cast<short>((toBrowser.size() < kBacklog ? POLLIN : 0) |
                                 (toRepeater.empty() ? 0 : POLLOUT)),
              0};
    if (::poll(fds.data(), fds.size(), kTickMs) < 0) {
      if (errno == EINTR) continue;
      return closeWith(ws_close::kInternalError, "the bridge failed to wait for data");
    }

    if (fds[1].revents & POLLOUT) {
      if (writeSome(repeater, toRepeater) == Io::kClosed) {
        return closeWith(ws_close::kNormal, "the equipment's VNC server ended the session");
      }
    }
    if (fds[0].revents & POLLOUT) {
      if (writeSome(browser, toBrowser) == Io::kClosed) return {0, "the viewer closed"};
    }

    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      incoming.clear();
      if (readSome(repeater, incoming) == Io::kClosed) {
        // The repeater closes a viewer that never met its server the same way as one whose
        // server went away: whether bytes ever came tells the two apart.
        return serverSpoke
                   ? closeWith(ws_close::kNormal, "the equipment's VNC server ended the session")
                   : closeWith(ws_close::kTryAgainLater,
                               "no VNC server connected to the repeater with this id");
      }
      if (!incoming.empty()) {
        serverSpoke = true;
        toBrowser += EncodeFrame(WsOpcode::kBinary, incoming);
      }
    }

    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      incoming.clear();
      const Io got = readSome(browser, incoming);
      if (got == Io::kClosed) return {0, "the viewer closed"};
      decoder.Feed(incoming);
      for (WsEvent event = decoder.Next(); event.kind != WsEvent::Kind::kNeedMore;
           event = decoder.Next()) {
        switch (event.kind) {
          case WsEvent::Kind::kData:
            toRepeater += event.payload;
            break;
          case WsEvent::Kind::kPing:
            toBrowser += EncodeFrame(WsOpcode::kPong, event.payload);
            break;
          case WsEvent::Kind::kText:
            return closeWith(ws_close::kUnsupportedData, "only binary frames are bridged");
          case WsEvent::Kind::kClose: {
            const uint16_t code =
                event.code == ws_close::kNoStatus ? ws_close::kNormal : event.code;
            toBrowser += EncodeClose(code, "");
            finish(browser, std::move(toBrowser), false);
            return {0, "the viewer closed"};
          }
          case WsEvent::Kind::kError:
            return closeWith(event.code, event.error);
          default:
            break;
        }
      }
    }
  }
}

}  // namespace ombrix::devservice
