#include "desktop_shortcut.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "child_process.h"
#include "conf.h"
#include "files.h"
#include "log.h"
#include "server.h"
#include "settings.h"
#include "tray_icon.h"

namespace ombrix {
namespace {

// Launchers are small; a big file on the desktop is read only this far.
constexpr size_t kMaxScan = 1024 * 1024;

}  // namespace

bool ShouldCreateFromRaw(const std::string& raw) {
  return RawBool(raw).value_or(false);
}

std::string LauncherLabel(std::string_view shortcut_name) {
  std::string name(shortcut_name);
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  // A line break would add lines (an Exec= among them) to the launcher.
  std::erase_if(name, [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; });
  if (name.empty() || name == "." || name == "..") return "Tickets";
  return name;
}

std::string LauncherText(const std::string& label, const std::string& icon_path) {
  return fmt::format("[Desktop Entry]\nName={}\nType=Application\n{}\nIcon={}\nTerminal=false",
                     label, kLauncherExec, icon_path);
}

bool IsOwnLauncher(std::string_view text) {
  return text.find(kLauncherExec) != text.npos;
}

bool CarriesLabel(std::string_view text, const std::string& label) {
  return text.find("Name=" + label) != text.npos;
}

DesktopShortcut::DesktopShortcut(std::function<std::string()> ticket_url)
    : ticketURL_(std::move(ticket_url)), launcherPath_(pathFor(currentLabel())) {}

std::string DesktopShortcut::currentLabel() {
  return LauncherLabel(Read().ShortcutName);
}

std::string DesktopShortcut::pathFor(const std::string& label) {
  return fmt::format("{}/{}.desktop", GetPaths().DesktopDir, label);
}

std::string DesktopShortcut::LauncherPath() const {
  std::lock_guard lock(mu_);
  return launcherPath_;
}

bool DesktopShortcut::ShouldCreateDesktopShortcut() {
  return ShouldCreateFromRaw(Read().CreateShortcutOnDesktop);
}

void DesktopShortcut::checkDesktopShortcut() {
  LogEntry{.Level = kDebug, .Msg = "Verificando e removendo atalhos com nome errado"}.New();
  removeWrongDesktopShortcuts();
  LogEntry{.Level = kDebug, .Msg = "Verificando atalho na área de trabalho"}.New();
  if (ShouldCreateDesktopShortcut()) {
    LogEntry{.Level = kDebug, .Msg = "Criando atalho na área de trabalho"}.New();
    createDesktopShortcut();
  } else {
    LogEntry{.Level = kDebug, .Msg = "Removendo atalho na área de trabalho"}.New();
    deleteDesktopShortcut();
  }
}

void DesktopShortcut::removeWrongDesktopShortcuts() {
  const std::string dir = GetPaths().DesktopDir;
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    LogEntry{.Level = kError,
             .Error = Error::New(fmt::format("open {}: {}", dir, ec.message())),
             .Msg = "Erro ao arquivos arquivos na área de trabalho: "}
        .New();
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  const std::string label = currentLabel();
  for (const auto& entry : entries) {
    std::error_code dirErr;
    if (entry.is_directory(dirErr)) continue;
    auto text = ReadFile(entry.path().string(), kMaxScan);
    if (!text.ok()) {
      LogEntry{.Level = kError, .Error = text.error(), .Msg = "Erro ao tentar ler o arquivo: "}
          .New();
      return;
    }
    if (IsOwnLauncher(text.value()) && !CarriesLabel(text.value(), label)) {
      LogEntry{.Level = kNotice, .Msg = "Nome errado, precisa remover"}.New();
      ::unlink(entry.path().c_str());
    }
  }
}

void DesktopShortcut::createDesktopShortcut() {
  if (ticketURL_().empty()) return;
  auto icon = icon::GetTrayIconFile();
  if (!icon.ok()) {
    LogEntry{
        .Level = kError, .Error = icon.error(), .Msg = "Erro ao criar atalho na área de trabalho"}
        .New();
    return;
  }
  const std::string path = LauncherPath();
  const std::string label = currentLabel();
  const std::string text =
      LauncherText(label, fmt::format("{}/{}", GetPaths().AssetsDir, icon->name));
  // A launcher the user already has keeps its mode; a link there is replaced, not followed.
  mode_t mode = 0755;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  if (Error err = WriteFileAtomic(path, text, mode); !err.ok()) {
    LogEntry{.Level = kError, .Error = err, .Msg = "Erro ao criar atalho na área de trabalho"}
        .New();
    return;
  }
  if (auto gio = LookPath("gio")) {
    (void)StartDetached(*gio, {"gio", "set", path, "metadata::trusted", "true"},
                        DetachedOptions{.quiet = true});
  }
}

void DesktopShortcut::deleteDesktopShortcut() {
  const std::string path = LauncherPath();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  if (::unlink(path.c_str()) != 0) {
    LogEntry{.Level = kError,
             .Error = ErrnoError("remove " + path, errno),
             .Msg = "Erro ao remover atalho na área de trabalho"}
        .New();
  }
}

void DesktopShortcut::checkDesktopShortcutName() {
  const std::string path = LauncherPath();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  const std::string expected = currentLabel() + ".desktop";
  if (std::filesystem::path(path).filename() == expected) return;
  LogEntry{.Level = kDebug, .Msg = "Reescrevendo atalho na área de trabalho"}.New();
  deleteDesktopShortcut();
  {
    std::lock_guard lock(mu_);
    launcherPath_ = pathFor(currentLabel());
  }
  createDesktopShortcut();
}

}  // namespace ombrix
