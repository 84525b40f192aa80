#include "actions/uninstall.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "child_process.h"
#include "conf.h"
#include "log.h"
#include "settings.h"
#include "unique_resource.h"

namespace ombrix::uninstaller {
namespace {

constexpr const char kTmpDir[] = "/tmp";

// A text as one single-quoted shell word.
std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrnoError("write " + path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates path exclusively (never through a link) and writes data to it.
Error createExclusive(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return ErrnoError("open " + path, errno);
  Error err = writeAll(fd.get(), data, path);
  if (err.ok() && ::fsync(fd.get()) != 0) err = ErrnoError("sync " + path, errno);
  if (!err.ok()) ::unlink(path.c_str());
  return err;
}

// Starts bash on the script in a process group of its own, with no terminal and no blocked or
// ignored signals inherited from the agent.
Error startDetached(const std::string& script) {
  // bash is looked up on PATH like every outside program.
  const auto bash = LookPath("bash");
  if (!bash) return ErrnoError("fork/exec bash", ENOENT);
  return StartDetached(*bash, {"bash", script}, {.own_group = true, .quiet = true});
}

}  // namespace

std::string ShortcutFile(const std::string& shortcut_name) {
  std::string name = shortcut_name;
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return (name.empty() ? std::string("Tickets") : name) + ".desktop";
}

std::string Script(const ScriptInputs& in) {
  // Values that come from settings or users' files are data: quoted words, and the desktop
  // folder file is read line by line, never sourced. What is done in a home runs as the home's
  // owner, and only a regular file of that user's is deleted there.
  return fmt::format(R"SCRIPT(#!/bin/bash
progressLog={progress}
trap 'echo "Avoiding parent process SIGTERM" >> "$progressLog"' SIGTERM
trap 'echo "Avoiding parent process SIGKILL" >> "$progressLog"' SIGKILL
trap 'echo "Avoiding parent process SIGINT" >> "$progressLog"' SIGINT
installDir={install}
logDir={logs}
etc="$installDir/etc"
bin="$installDir/bin"
serviceBin="ombrix-agent"
trayDir="$bin/tray"
trayBin="ombrix-tray"
shortcutFile={shortcut}
# Run as the home's owner, with the home and the shortcut's file name: only a regular file of
# the owner's own is deleted.
removeShortcut='
home=$1
shortcutFile=$2
dirsFile="$home/.config/user-dirs.dirs"
[ -f "$dirsFile" ] || exit 0
desktop=""
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in
    XDG_DESKTOP_DIR=*) desktop="${{line#XDG_DESKTOP_DIR=}}"; break ;;
  esac
done < "$dirsFile"
[ -n "$desktop" ] || exit 0
desktop="${{desktop//\"/}}"
desktop="${{desktop//\$HOME/"$home"}}"
shortcut="$desktop/$shortcutFile"
if [ -f "$shortcut" ] && [ ! -L "$shortcut" ] && [ "$(stat -c %u -- "$shortcut")" = "$(id -u)" ]; then
  rm -f -- "$shortcut"
fi
'

echo "Iniciando desinstalacao do Agente" > "$progressLog"
sleep 5

echo "Removendo inicializacao do tray" >> "$progressLog"
rm -rf /etc/xdg/autostart/ombrix.desktop 2>> "$progressLog"

echo "Matando aplicativo do tray" >> "$progressLog"
pids=$(pgrep "$trayBin" 2>> "$progressLog")
if [ -n "$pids" ]; then
  kill -9 $pids 2>> "$progressLog"
fi

echo "Parando serviço do agente" >> "$progressLog"
"$bin/$serviceBin" stop 2>> "$progressLog"
sleep 5
pids=$(pgrep "$serviceBin" 2>> "$progressLog")
if [ -n "$pids" ]; then
  kill -9 $pids 2>> "$progressLog"
fi

echo "Removendo serviço do agente" >> "$progressLog"
"$bin/$serviceBin" removeService 2>> "$progressLog"
sleep 5

echo "Salvando os logs do agente em /var/log" >> "$progressLog"
tar -czf /var/log/ombrix-logs.tar.gz "$logDir" 2>> "$progressLog"

echo "Removendo diretorio" >> "$progressLog"
rm -rf -- "$installDir" 2>> "$progressLog"

for home in /home/*; do
  [ -d "$home" ] || continue
  owner=$(stat -L -c %u -- "$home" 2>> "$progressLog") || continue
  group=$(stat -L -c %g -- "$home" 2>> "$progressLog") || continue
  [ "$owner" != 0 ] || continue
  # Everything in a home is done with its owner's rights: a link anywhere on the way (the folder
  # file, the desktop folder) then leads nowhere the owner could not go, and a FIFO in place of
  # a file holds nothing up for long.
  timeout 30 setpriv --reuid="$owner" --regid="$group" --clear-groups -- \
    /bin/bash -c "$removeShortcut" bash "$home" "$shortcutFile" 2>> "$progressLog"
done

echo "Desinstalacao finalizada" >> "$progressLog"
)SCRIPT",
                     fmt::arg("progress", quote(in.ProgressLog)),
                     fmt::arg("install", quote(in.InstallDir)), fmt::arg("logs", quote(in.LogDir)),
                     fmt::arg("shortcut", quote(in.ShortcutFile)));
}

Error Do() {
  const long stamp = static_cast<long>(std::time(nullptr));
  // The script and its progress log live in a fresh folder only root may enter: a name in /tmp
  // that anyone can guess from the time could be taken first and block the uninstall.
  std::string folder = fmt::format("{}/ombrix-uninstall-XXXXXX", kTmpDir);
  if (::mkdtemp(folder.data()) == nullptr) return ErrnoError("mkdtemp " + folder, errno);
  const std::string progress = fmt::format("{}/log.{}", folder, stamp);
  const Paths& paths = GetPaths();
  const std::string text = Script({.InstallDir = paths.Root,
                                   .ProgressLog = progress,
                                   .LogDir = paths.LogDir,
                                   .ShortcutFile = ShortcutFile(Read().ShortcutName)});

  const std::string script = fmt::format("{}/{}", folder, stamp);
  if (Error err = createExclusive(script, text, 0700); !err.ok()) {
    ::rmdir(folder.c_str());
    return err;
  }
  if (Error err = createExclusive(progress, "", 0644); !err.ok()) {
    ::unlink(script.c_str());
    ::rmdir(folder.c_str());
    return err;
  }
  LogNotice(fmt::format("Progresso da desinstalação em {}", progress));
  if (Error err = startDetached(script); !err.ok()) {
    UniqueFd fd(::open(progress.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      [[maybe_unused]] const Error ignored = writeAll(fd.get(), err.Text(), progress);
    }
    return err;
  }
  LogDebug(fmt::format("Script de desinstalação iniciado: {}", script));
  return {};
}

Error DoWithReason(const std::string& reason) {
  LogNotice(fmt::format("Desinstalando agente: {}", reason));
  return Do();
}

Result<std::string> CommandLine(const std::string& next) {
  if (::getuid() != 0) return Error::New("uninstall process need to run as root");
  if (next != "--yes") {
    std::puts("Are you sure to uninstall? [y|N]");
    std::fflush(stdout);
    const int answer = std::getchar();
    if (answer != 'y' && answer != 'Y') return std::string("User aborted uninstall process");
    std::puts("Uninstall process started");
  }
  if (Error err = Do(); !err.ok()) return err;
  return std::string("Uninstall process finalizing in background");
}

}  // namespace ombrix::uninstaller
