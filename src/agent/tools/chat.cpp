#include "tools/chat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "actions/process_list.h"
#include "actions/run_as_user.h"
#include "child_process.h"
#include "files.h"
#include "http_client.h"
#include "json_text.h"
#include "log.h"
#include "server.h"
#include "settings.h"
#include "tools/archive_installer.h"
#include "tools/package_command.h"
#include "unique_resource.h"
#include "web_api.h"

namespace ombrix::chat {
namespace {

std::string archivePath() {
  return GetPaths().DependenciesDir + "/ommessenger.app.tar.gz";
}

// Installations, checks and the removal read and write the same archive, image and version
// record, so they take turns: a removal that arrives while an update runs takes effect after it,
// and is never undone by the update's reinstallation.
std::mutex filesMu;

}  // namespace

Result<OmMessengerUpdateInfo> getUpdateInfo(UpdateInfoCache& cache, bool use_cache) {
  if (use_cache) {
    LogDebug("Obtendo informações de atualização do utilitário de chat do cache");
    if (auto kept = cache.Read()) return *std::move(kept);
    LogDebug("Não foi possível obter informações de atualização do utilitário de chat do cache.");
  }
  auto response = http::Get(fmt::format(webapi::kMessengerUpdate, GetOmbrixURL()));
  auto info = response.ok() ? DecodeUpdateInfo(response->Body)
                            : Result<OmMessengerUpdateInfo>(response.error());
  if (!info.ok()) {
    cache.Forget();
    return info.error();
  }
  cache.Keep(info.value());
  return info;
}

bool VersionsMismatch(const OmMessengerUpdateInfo& info) {
  const std::string& file = GetPaths().MessengerVersionFile;
  if (!FileExist(file)) return true;
  auto text = ReadFile(file, 64 * 1024);
  auto recorded =
      text.ok() ? DecodeUpdateInfo(text.value()) : Result<OmMessengerUpdateInfo>(text.error());
  if (!recorded.ok()) {
    LogError("Erro obtendo a versão atual do utilitario de chat: ", recorded.error());
    return false;
  }
  return info.Version != recorded->Version;
}

Error installDependencies() {
  if (LookPath("yum")) return RunPackageCommand({"yum", "-y", "install", "fuse"});
  if (LookPath("apt")) return RunPackageCommand({"apt", "install", "--yes", "libfuse2"});
  return Error();
}

namespace {

// The operations below run with filesMu held.

void install(UpdateInfoCache& cache, bool use_cache) {
  LogDebug("Fazendo download do utilitario de chat");
  auto info = getUpdateInfo(cache, use_cache);
  if (!info.ok()) {
    LogError("Falha ao obter as informações para download do utilitário de chat: ", info.error());
    return;
  }
  if (Error err = installDependencies(); !err.ok()) {
    LogError("Erro instalando dependencias do utilitário de chat: ", err);
  }
  if (Error err = CreateDependenciesDir(); !err.ok()) {
    LogError("Erro criando a pasta de dependencias: ", err);
  }
  // Only root reads the archive; it never outlives the installation, whatever the outcome.
  const std::string archive = archivePath();
  if (Error err = DownloadFile(info->Platforms.LinuxX86_64.URL, archive,
                               "servidor retornou uma resposta vazia", 0600);
      !err.ok()) {
    LogError("Falha ao realizar o download do utilitario de chat: ", err);
    return;
  }
  const Error unpacked = archive::InstallSingleFile(archive, GetPaths().MessengerFile, 0755);
  if (!unpacked.ok()) {
    ::unlink(archive.c_str());
    LogError("Falha ao instalar o utilitario de chat: ", unpacked);
    return;
  }
  if (Error err = WriteJSONFile(Json{{"version", info->Version}}, GetPaths().MessengerVersionFile);
      !err.ok()) {
    LogError("Falha ao registrar informações de versão do utilitario de chat: ", err);
  }
  ::unlink(archive.c_str());
  LogDebug("Utilitário ommessenger instalado com sucesso");
}

void checkUpdate(UpdateInfoCache& cache, bool use_cache) {
  LogDebug("Verificando atualização do utilitario de chat");
  auto info = getUpdateInfo(cache, use_cache);
  OmMessengerUpdateInfo offered;
  if (info.ok()) {
    offered = info.value();
  } else {
    LogError(
        fmt::format("Erro Verificando atualização do utilitario de chat: {}", info.error().Text()));
  }
  if (!VersionsMismatch(offered)) {
    LogDebug("Utilitario de chat já se encontra na versão mais recente");
    return;
  }
  LogDebug("Nova versão do utilitario de chat detectada. Realizando instalação");
  install(cache, true);
}

void checkInstallation(UpdateInfoCache& cache) {
  LogDebug("Verificando a instalação do utilitário de chat");
  if (!FileExist(GetPaths().MessengerFile)) {
    install(cache, false);
    return;
  }
  checkUpdate(cache, true);
  LogDebug("Utilitário de chat já se encontra instalado");
}

}  // namespace

void Install(UpdateInfoCache& cache, bool use_cache) {
  std::lock_guard lock(filesMu);
  install(cache, use_cache);
}

void CheckUpdate(UpdateInfoCache& cache, bool use_cache) {
  std::lock_guard lock(filesMu);
  checkUpdate(cache, use_cache);
}

void CheckInstallation(UpdateInfoCache& cache) {
  std::lock_guard lock(filesMu);
  checkInstallation(cache);
}

void Uninstall() {
  std::lock_guard lock(filesMu);
  std::error_code ec;
  std::filesystem::remove_all(GetPaths().MessengerFile, ec);
  if (ec) LogError("Erro desinstalando utilitário de chat", Error::New(ec.message()));
  ::unlink(GetPaths().MessengerVersionFile.c_str());
}

std::vector<pid_t> ProcessesOfImage(const std::string& proc_root, uid_t uid,
                                    const std::string& image) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc_root, ec)) {
    const auto pid = ProcessId(entry.path().filename().c_str());
    if (!pid) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::error_code link_ec;
    const std::string exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec).string();
    // An image replaced by an update while it ran still names the same program.
    if (!link_ec && (exe == image || exe == image + " (deleted)")) pids.push_back(*pid);
  }
  return pids;
}

namespace {

// The chat of the person at the screen: one this agent started that still runs, or a process of
// that user's whose executable is the image. Nobody else's process counts, whatever its command
// line says.
bool chatRuns(const ChildSet& chats, const Result<DesktopUser>& user) {
  if (!chats.Running().empty()) return true;
  return user.ok() && !ProcessesOfImage("/proc", user->Creds.uid, GetPaths().MessengerFile).empty();
}

}  // namespace

void Open(UpdateInfoCache& cache, ChildSet& chats) {
  if (chatRuns(chats, DesktopUserForPrograms())) return;
  CheckInstallation(cache);
  auto program = CmdAsUser(GetPaths().MessengerFile, {});
  if (program.ok()) {
    // A group of its own: the image's runtime starts the application as a child of its own, and
    // a close ends both.
    program->Options.own_group = true;
    // What it prints is of no use to anyone.
    program->Options.max_output = 0;
  }
  auto started = program.ok() ? program->Start() : Result<ChildProcess>(program.error());
  if (!started.ok()) {
    LogError("Erro ao executar o chat: ", started.error());
    return;
  }
  chats.Add(std::make_shared<ChildProcess>(std::move(started.value())));
}

void Close(ChildSet& chats) {
  for (const auto& chat : chats.Running()) {
    if (Error err = chat->SignalGroup(SIGKILL); !err.ok()) {
      LogError(fmt::format("Erro ao matar o processo com PID {}: ", chat->Pid()), err);
    }
  }
  auto user = DesktopUserForPrograms();
  if (!user.ok()) return;
  const std::string& image = GetPaths().MessengerFile;
  for (const pid_t pid : ProcessesOfImage("/proc", user->Creds.uid, image)) {
    // Held by its pidfd, then looked at again: the signal reaches the process that was found,
    // not another one given its number meanwhile.
    UniqueFd pidfd(PidfdOpen(pid));
    if (!pidfd) continue;
    const auto again = ProcessesOfImage("/proc", user->Creds.uid, image);
    if (std::find(again.begin(), again.end(), pid) == again.end()) continue;
    if (PidfdSendSignal(pidfd.get(), SIGKILL) != 0) {
      LogError(fmt::format("Erro ao matar o processo com PID {}: ", pid),
               ErrnoError("kill", errno));
    }
  }
}

}  // namespace ombrix::chat
