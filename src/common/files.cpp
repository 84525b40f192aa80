#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "settings.h"
#include "unique_resource.h"

namespace ombrix {

Error ErrnoError(const std::string& prefix, int err) {
  return Error::New(fmt::format("{}: {}", prefix, std::strerror(err)));
}

bool FileExist(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirExist(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
      return Error::New(fmt::format("read {}: file larger than {} bytes", path, max_bytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<Json> ReadJSONFile(const std::string& path) {
  auto content = ReadFile(path);
  if (!content.ok()) return content.error();
  try {
    Json j = Json::parse(content.value());
    if (!j.is_object()) {
      return Error::New(fmt::format("json: cannot unmarshal {} into a map", j.type_name()));
    }
    return j;
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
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
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // Without this a power loss can bring back the old file (a fresh registration id lost).
  return SyncDir(dir);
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

Result<std::string> MapToString(const Json& map) { return EncodeLines(map); }

Result<YAML::Node> ReadYAMLFile(const std::string& path) {
  auto content = ReadFile(path);
  if (!content.ok()) return content.error();
  try {
    return YAML::Load(content.value());
  } catch (const YAML::Exception&) {
    // A parse error is not reported: the caller gets what could be read, here nothing.
    return YAML::Node();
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
  if (ec) return Error::New("executable path: " + ec.message());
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
