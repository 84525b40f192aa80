#include "session/socket_tuning.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

#include "unique_resource.h"

namespace ombrix {
namespace {

void closeDir(DIR* d) {
  ::closedir(d);
}
using UniqueDir = UniqueResource<DIR*, closeDir, nullptr>;

bool isTCP(int fd) {
  int type = 0, protocol = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof protocol;
  return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == IPPROTO_TCP;
}

int peerPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

}  // namespace

bool NoDelay(int fd) {
  if (!isTCP(fd)) return false;
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

int SetNoDelayForPeerPort(uint16_t port) {
  UniqueDir dir(::opendir("/proc/self/fd"));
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

}  // namespace ombrix
