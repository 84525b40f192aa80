#include "file_access.h"

#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace ombrix {
namespace {

constexpr const char kAccessListName[] = "system.posix_acl_access";

// The attribute is little-endian whatever the machine; the kernel checks its order of entries.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void entry(std::string& out, uint16_t tag, uint16_t perm, uint32_t id) {
  put16(out, tag);
  put16(out, perm);
  put32(out, id);
}

// Whether the group is the user's own: named as the user and shared with nobody else.
bool privateGroup(const FileReader& reader) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(reader.gid, &gr, buf.data(), buf.size(), &found) != 0 || !found) return false;
  if (reader.username.empty() || reader.username != gr.gr_name) return false;
  for (char** member = gr.gr_mem; member && *member; ++member) {
    if (reader.username != *member) return false;
  }
  return true;
}

bool noAccessLists(int err) {
  return err == EOPNOTSUPP || err == ENOTSUP;
}

}  // namespace

std::string ReaderACL(uid_t reader) {
  constexpr uint32_t kNoId = static_cast<uint32_t>(ACL_UNDEFINED_ID);
  std::string out;
  put32(out, POSIX_ACL_XATTR_VERSION);
  entry(out, ACL_USER_OBJ, ACL_READ | ACL_WRITE, kNoId);
  entry(out, ACL_USER, ACL_READ, static_cast<uint32_t>(reader));
  entry(out, ACL_GROUP_OBJ, 0, kNoId);
  entry(out, ACL_MASK, ACL_READ, kNoId);
  entry(out, ACL_OTHER, 0, kNoId);
  return out;
}

Error RestrictToRootAnd(int fd, const std::optional<FileReader>& reader) {
  // Closed first, so that nobody who may no longer read it keeps reading meanwhile.
  if (::fchown(fd, 0, 0) != 0) return ErrnoError("chown", errno);
  if (::fchmod(fd, 0600) != 0) return ErrnoError("chmod", errno);
  if (::fremovexattr(fd, kAccessListName) != 0 && errno != ENODATA && !noAccessLists(errno)) {
    return ErrnoError("removexattr", errno);
  }
  if (!reader) return {};
  const std::string acl = ReaderACL(reader->uid);
  if (::fsetxattr(fd, kAccessListName, acl.data(), acl.size(), 0) == 0) return {};
  if (!noAccessLists(errno)) return ErrnoError("setxattr " + std::string(kAccessListName), errno);
  if (!privateGroup(*reader)) {
    return Error::New(fmt::format(
        "o sistema de arquivos não guarda listas de acesso e o grupo {} não é só do usuário {}",
        reader->gid, reader->username));
  }
  if (::fchown(fd, 0, reader->gid) != 0) return ErrnoError("chown", errno);
  if (::fchmod(fd, 0640) != 0) return ErrnoError("chmod", errno);
  return {};
}

Error CopyAccess(const std::string& from, int to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return ErrnoError("stat " + from, errno);
  }
  if (::fchown(to, st.st_uid, st.st_gid) != 0) return ErrnoError("chown", errno);
  if (::fchmod(to, st.st_mode & 07777) != 0) return ErrnoError("chmod", errno);
  std::string acl(4096, '\0');
  const ssize_t n = ::lgetxattr(from.c_str(), kAccessListName, acl.data(), acl.size());
  if (n < 0) {
    if (errno == ENODATA || noAccessLists(errno)) return {};
    return ErrnoError("getxattr " + from, errno);
  }
  if (::fsetxattr(to, kAccessListName, acl.data(), static_cast<size_t>(n), 0) != 0) {
    return ErrnoError("setxattr", errno);
  }
  return {};
}

}  // namespace ombrix
