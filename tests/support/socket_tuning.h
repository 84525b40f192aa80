// Nagle's algorithm on the sockets of this process: whether a socket has it off (the tests of
// the broker session check the agent's own connection) and turning it off for another
// library's connection (the benchmark's clients).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>

#include "unique_resource.h"

namespace ombrix::testing {
namespace socket_detail {

inline void closeDir(DIR* d) {
  ::closedir(d);
}
using UniqueDir = UniqueResource<DIR*, closeDir, nullptr>;

inline bool isTCP(int fd) {
  int type = 0, protocol = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof protocol;
  return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == IPPROTO_TCP;
}

inline int peerPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

}  // namespace socket_detail

// Whether a socket has Nagle's algorithm off; false for anything that is not a TCP socket.
inline bool NoDelay(int fd) {
  if (!socket_detail::isTCP(fd)) return false;
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

// Turns Nagle's algorithm off on every TCP socket of this process whose peer port is `port`,
// and returns how many it changed: for clients whose library offers no hook for the option
// (the benchmark's Paho clients), so that they send small packets at once as the agent does.
inline int SetNoDelayForPeerPort(uint16_t port) {
  using socket_detail::isTCP;
  using socket_detail::peerPort;
  socket_detail::UniqueDir dir(::opendir("/proc/self/fd"));
  if (!dir) return 0;
  int changed = 0;
  // Other tasks open and close descriptors meanwhile; a number that is reused for something
  // else at worst fails a getsockopt, and the option is harmless on any TCP socket.
  while (const dirent* ent = ::readdir(dir.get())) {
    char* end = nullptr;
    const long fd = std::strtol(ent->d_name, &end, 10);
    if (end == ent->d_name || *end != '\0' || fd == ::dirfd(dir.get())) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (!isTCP(static_cast<int>(fd)) || peerPort(static_cast<int>(fd)) != port) continue;
    const int on = 1;
    if (::setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
      ++changed;
  }
  return changed;
}

}  // namespace ombrix::testing
