#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "file_access.h"
#include "settings.h"
#include "unique_resource.h"

namespace ombrix {

Error ErrnoError(const std::string& prefix, int err) {
  return Error::New(fmt::format("{}: {}", prefix, std::strerror(err)));
}

bool FileExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirExist(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadRefused(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES;
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ErrnoError("open " + path, errno);
  return ReadFd(fd.get(), path, max_bytes);
}

Result<std::string> ReadFd(int fd, const std::string& path, size_t max_bytes) {
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      return Error::New(fmt::format("read {}: arquivo maior que {} bytes", path, max_bytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// A folder on the walk's way down: its identity and the names still to visit.
struct WalkLevel {
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> names;
  size_t next = 0;
};

Result<WalkLevel> readLevel(int fd) {
  WalkLevel level;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoError("stat folder", errno);
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  // fdopendir takes its descriptor over; the walk keeps its own.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return ErrnoError("dup folder", errno);
  DIR* d = ::fdopendir(copy);
  if (!d) {
    const int err = errno;
    ::close(copy);
    return ErrnoError("open folder", err);
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") level.names.push_back(name);
  }
  ::closedir(d);
  std::sort(level.names.begin(), level.names.end());
  return level;
}

}  // namespace

Error WalkFolder(int dir_fd, const WalkVisit& visit) {
  UniqueFd current(dir_fd);
  std::vector<WalkLevel> stack;
  {
    auto root = readLevel(current.get());
    if (!root.ok()) return root.error();
    stack.push_back(std::move(root.value()));
  }
  while (!stack.empty()) {
    if (stack.back().next == stack.back().names.size()) {
      stack.pop_back();
      if (stack.empty()) break;
      UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!up || ::fstat(up.get(), &st) != 0 || st.st_dev != stack.back().dev ||
          st.st_ino != stack.back().ino) {
        return Error::New("uma pasta foi movida enquanto era percorrida");
      }
      current = std::move(up);
      continue;
    }
    const std::string name = stack.back().names[stack.back().next++];
    struct stat st {};
    if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(
          ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      auto level = readLevel(sub.get());
      if (!level.ok()) continue;
      stack.push_back(std::move(level.value()));
      current = std::move(sub);
      continue;
    }
    if (Error err = visit(current.get(), name, st); !err.ok()) return err;
  }
  return {};
}

Result<Json> ReadJSONFile(const std::string& path) {
  const JSONLimits limits;
  auto content = ReadFile(path, limits.MaxBytes);
  if (!content.ok()) return content.error();
  auto j = ReadJSON(content.value(), limits);
  if (!j.ok()) return j.error();
  if (!j->is_object()) {
    return Error::New(fmt::format("json: não é possível converter {} em um mapa", j->type_name()));
  }
  return j;
}

namespace {

// Writes data to a temporary file beside path, lets `prepare` set who may read it while no one
// else can open it yet (created 0600), and renames it over path.
Error writeAtomic(const std::string& path, std::string_view data,
                  const std::function<Error(int fd)>& prepare) {
  const std::filesystem::path target(path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  std::string tmpl = dir + "/." + target.filename().string() + ".XXXXXX";
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return ErrnoError("create temporary file for " + path, errno);
  auto fail = [&](const std::string& what, int err) {
    ::unlink(tmpl.c_str());
    return ErrnoError(what + " " + path, err);
  };
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (Error err = prepare(fd.get()); !err.ok()) {
    ::unlink(tmpl.c_str());
    return err;
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // Without this a power loss can bring back the old file (a fresh registration id lost).
  return SyncDir(dir);
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeAtomic(path, data, [&](int fd) -> Error {
    if (::fchmod(fd, mode) != 0) return ErrnoError("chmod " + path, errno);
    return {};
  });
}

Error ReplaceFileKeepingAccess(const std::string& path, std::string_view data, mode_t mode) {
  return writeAtomic(path, data, [&](int fd) -> Error {
    if (!FileExist(path)) {
      if (::fchmod(fd, mode) != 0) return ErrnoError("chmod " + path, errno);
      return {};
    }
    if (Error err = CopyAccess(path, fd); !err.ok()) return Error::New(path + ": " + err.Text());
    return {};
  });
}

Error SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return ErrnoError("open " + dir, errno);
  if (::fsync(fd.get()) != 0) return ErrnoError("sync " + dir, errno);
  return {};
}

Error WriteJSONFile(const Json& map, const std::string& path, mode_t mode) {
  return WriteFileAtomic(path, EncodeLines(map), mode);
}

Result<std::string> MapToString(const Json& map) {
  return EncodeLines(map);
}

Result<YAML::Node> ReadYAMLFile(const std::string& path) {
  auto content = ReadFile(path);
  if (!content.ok()) return content.error();
  try {
    return YAML::Load(content.value());
  } catch (const YAML::Exception& e) {
    // An empty document would read as a configuration without any setting.
    return Error::New(fmt::format("yaml: {}: {}", path, e.what()));
  }
}

Error WriteYAMLFile(const YAML::Node& value, const std::string& path) {
  std::string text;
  try {
    YAML::Emitter out;
    out << value;
    if (!out.good()) return Error::New("yaml: " + out.GetLastError());
    text = std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
  return WriteFileAtomic(path, text, 0644);
}

Result<std::string> GetAppDir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::New("caminho do programa: " + ec.message());
  return exe.parent_path().string();
}

Error MkdirAll(const std::string& path, mode_t mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  std::filesystem::create_directories(path, ec);
  if (ec) return Error::New(fmt::format("mkdir {}: {}", path, ec.message()));
  if (::chmod(path.c_str(), mode) != 0) return ErrnoError("chmod " + path, errno);
  return {};
}

Error CreateDependenciesDir() {
  const auto& dir = GetPaths().DependenciesDir;
  if (DirExist(dir)) return {};
  return MkdirAll(dir, 0755);
}

namespace {
std::string firstMatch(std::string_view text, const std::regex& re) {
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(text.begin(), text.end(), m, re)) return m.str(0);
  return {};
}
}  // namespace

std::string FilterIpv4(std::string_view text) {
  static const std::regex re(R"(\d+\.\d+\.\d+\.\d+)");
  return firstMatch(text, re);
}

std::string FilterInt(std::string_view text) {
  static const std::regex re(R"(\d+)");
  return firstMatch(text, re);
}

std::string FilterVersion(std::string_view text) {
  static const std::regex re(R"([0-9]+.[0-9]?.[0-9]+)");
  return firstMatch(text, re);
}

std::string Trim(std::string_view text) {
  const auto b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(b, e - b + 1));
}

}  // namespace ombrix
