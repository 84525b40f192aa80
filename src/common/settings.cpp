#include "settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "build_config.h"
#include "json_text.h"

namespace ombrix {
namespace {

Paths& current() {
  static Paths paths;
  return paths;
}

std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

Paths MakePaths(std::string_view root, Program program) {
  Paths p;
  p.Root = std::string(root);
  p.ConfFile = fmt::format("{}/etc/conf.json", root);
  p.DependenciesDir = fmt::format(
      fmt::runtime(program == Program::Confirm ? "{}/dependencies/" : "{}/dependencies"), root);
  p.DataDir = fmt::format("{}/data/", root);
  p.LogDir = fmt::format("{}/logs/", root);
  p.ScriptsDir = fmt::format("{}/scripts/", p.DataDir);
  p.DownloadsDir = fmt::format("{}/downloads/", p.DataDir);
  p.RunDir = fmt::format("{}/run", root);
  p.SocketFile = fmt::format("{}/ombrix.sock", p.RunDir);
  p.AssetsDir =
      fmt::format(fmt::runtime(program == Program::Confirm ? "{}/assets/" : "{}/assets"), root);
  p.ConfirmDir = fmt::format("{}/bin/confirm", root);
  p.ConfirmFile = fmt::format("{}/omconfirm", p.ConfirmDir);
  if (program != Program::Confirm) {
    p.MessengerFile = fmt::format("{}/ommessenger.AppImage", p.DependenciesDir);
  }
  if (program == Program::Agent) {
    p.MessengerVersionFile = fmt::format("{}/ommessenger.AppImage.version", p.DependenciesDir);
    p.TrayFile = fmt::format("{}/bin/tray/ombrix-tray", root);
  }
  return p;
}

std::string DesktopDirFromUserDirs(std::string_view content, const std::string& home,
                                   std::string fallback) {
  std::string result = std::move(fallback);
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = content.substr(start, end - start);
    start = end + 1;
    // Lines longer than 64 KiB end the reading, as a line scanner with that bound would.
    if (line.size() > 64 * 1024) break;
    const auto pieces = splitAll(line, '=');
    if (pieces.size() < 2 || pieces[0] != "XDG_DESKTOP_DIR") continue;
    std::string value = pieces[1];
    if (auto pos = value.find("$HOME"); pos != std::string::npos) value.replace(pos, 5, home);
    std::erase(value, '"');
    result = value;
  }
  return result;
}

void FillUserPaths(Paths& p, const std::string& home, Program program) {
  if (program != Program::Confirm) {
    std::string desktop = fmt::format("{}/Desktop", home);
    const std::string dirs = fmt::format("{}/.config/user-dirs.dirs", home);
    if (const int fd = ::open(dirs.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      // The file is small; read at most 1 MiB so that a strange file cannot stall start-up.
      std::string content(1024 * 1024, '\0');
      size_t got = 0;
      while (got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ::close(fd);
      content.resize(got);
      desktop = DesktopDirFromUserDirs(content, home, desktop);
    }
    p.DesktopDir = desktop;
  }
  p.UserConfDir = fmt::format("{}/.config/ombrix/etc", home);
  p.UserConfFile = fmt::format("{}/conf.json", p.UserConfDir);
}

void InitSettings(Program program, std::string_view root) {
  Paths p = MakePaths(root, program);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    FillUserPaths(p, found->pw_dir, program);
  }
  current() = std::move(p);
  if (ParseBool(build::kDev).value_or(false)) setenv("ENV", "DEV", 1);
}

const Paths& GetPaths() {
  return current();
}

void SetPaths(Paths paths) {
  current() = std::move(paths);
}

}  // namespace ombrix
