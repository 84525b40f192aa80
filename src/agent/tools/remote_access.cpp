#include "tools/remote_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "actions/desktop_user.h"
#include "actions/run_as_user.h"
#include "active_seat.h"
#include "active_user.h"
#include "child_process.h"
#include "inventory/system/system.h"
#include "log.h"
#include "settings.h"
#include "tasks.h"
#include "tools/child_set.h"
#include "tools/package_command.h"
#include "unique_resource.h"

namespace ombrix::vnc {
namespace {

constexpr const char kBusy[] = "Já existe uma instalação do x11vnc rodando";
// x11vnc also writes its own log file; what it prints on standard error is kept only for the
// message of a failed session, so a session that runs for days keeps little of it.
constexpr size_t kSessionOutputLimit = 64 * 1024;

std::atomic<bool> busy{false};

// Clears the busy flag when an Install or Uninstall ends, however it ends.
struct BusyGuard {
  ~BusyGuard() { busy.store(false); }
};

bool found(const char* program) {
  return LookPath(program).has_value();
}

// The common frame of Install and Uninstall: the busy flag, the action, the inventory.
Error packageChange(const inventory::ToolRunner& tools, const std::function<Error()>& action) {
  if (busy.exchange(true)) {
    LogDebug(kBusy);
    return {};
  }
  BusyGuard guard;
  Error err = action();
  inventory::system::RATools(tools, true);
  return err;
}

bool acceptable(const std::string& text) {
  for (unsigned char c : text) {
    if (std::iscntrl(c) || std::isspace(c)) return false;
  }
  return true;
}

Error replaceAt(const std::string& path, int& fd_out) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove " + path, errno);
  fd_out = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_out < 0) return ErrnoError("open " + path, errno);
  return {};
}

void session(ChildSet& sessions, const std::string& connection) {
  // Never as root: x11vnc would serve the superuser's view of the machine.
  auto user = DesktopUserForPrograms();
  if (!user.ok()) {
    LogError("Nao foi possivel obter o usuario ativo para iniciar a conexao remota: ",
             user.error());
    return;
  }
  LogNotice(fmt::format("Iniciando acesso remoto para o usuário {}", user->Account.Username));
  const std::string log_file = LogFilePath();
  // x11vnc still starts without its log file; it only loses what it would have written.
  [[maybe_unused]] const Error prepared =
      PrepareLogFile(log_file, user->Creds.uid, user->Creds.gid);

  const std::string display = GetActiveDisplay();
  std::vector<std::string> argv{"x11vnc"};
  for (auto& a : SessionArguments(connection, display, log_file)) argv.push_back(std::move(a));
  // The agent's environment with the user's home and the cookie of their X server, which a
  // display started by a login manager asks of every client.
  ChildProcess::Options options{.max_output = kSessionOutputLimit,
                                .env = UserEnvironment(environ, SessionOf(*user, display)),
                                .credentials = std::move(user->Creds)};
  const auto path = FindProgram("x11vnc");
  auto started = path.ok() ? ChildProcess::Start(path.value(), argv, options)
                           : Result<ChildProcess>(path.error());
  std::string err_text;
  Error err;
  if (!started.ok()) {
    err = started.error();
  } else {
    auto child = std::make_shared<ChildProcess>(std::move(started.value()));
    sessions.Add(child);
    child->Wait();
    sessions.Remove(child);
    const ExecResult result = child->Snapshot();
    err_text = result.err;
    if (!result.Success()) err = Error::New(result.StateText());
  }
  if (!err.ok()) {
    LogError(fmt::format("Ocorreu um erro ao ininciar o acesso remoto: {}", err_text), err);
  }
  const char* agent_display = std::getenv("DISPLAY");
  LogDebug(fmt::format("Display: {}", agent_display ? agent_display : ""));
}

}  // namespace

std::string LogFilePath() {
  return fmt::format("{}/x11vnc.log", GetPaths().LogDir);
}

Result<std::string> ConnectionText(const std::string& repeater_id,
                                   const std::string& repeater_host) {
  if (!acceptable(repeater_id) || !acceptable(repeater_host)) {
    // The values themselves stay out of the message: a control character would forge log lines.
    return Error::New(
        "o identificador ou o servidor do repetidor contém espaço ou caractere de controle");
  }
  return fmt::format("repeater=ID:{}+{}:{}", repeater_id, repeater_host, kRepeaterPort);
}

std::vector<std::string> SessionArguments(const std::string& connection, const std::string& display,
                                          const std::string& log_file) {
  // x11vnc would otherwise also listen on port 5900 of every address, without a password, for
  // the whole session: port 0, for IPv4 and for IPv6 (which its library listens on by itself),
  // makes it listen nowhere and only connect out to the repeater.
  return {"-connect", connection, "-nevershared", "-forever", "-display",   display,
          "-o",       log_file,   "-rfbport",     "0",        "-rfbportv6", "0"};
}

Error PrepareLogFile(const std::string& path, uid_t uid, gid_t gid) {
  int raw = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0 && errno == ENOENT) {
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (raw < 0 && errno == ELOOP) {
    if (Error err = replaceAt(path, raw); !err.ok()) return err;
  }
  if (raw < 0) return ErrnoError("open " + path, errno);
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + path, errno);
  // A FIFO, a device or a second name of another file (a hard link) is not ours to give away.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    fd.reset();
    if (Error err = replaceAt(path, raw); !err.ok()) return err;
    fd.reset(raw);
  }
  if (::fchown(fd.get(), uid, gid) != 0) return ErrnoError("chown " + path, errno);
  return {};
}

Error Install(const inventory::ToolRunner& tools) {
  return packageChange(tools, []() -> Error {
    if (found("x11vnc")) return {};
    LogNotice("Instalando x11vnc");
    if (found("yum")) {
      if (Error err = RunPackageCommand({"yum", "-y", "install", "epel-release"}); !err.ok())
        return err;
      return RunPackageCommand({"yum", "-y", "install", "x11vnc"});
    }
    if (found("apt")) return RunPackageCommand({"apt", "install", "--yes", "x11vnc"});
    return Error::New("Não foi possível realizar a instalação do x11vnc");
  });
}

Error Uninstall(const inventory::ToolRunner& tools) {
  return packageChange(tools, []() -> Error {
    if (!found("x11vnc")) return {};
    LogNotice("Desinstalando x11vnc");
    if (found("yum")) return RunPackageCommand({"yum", "-y", "remove", "x11vnc"});
    if (found("apt")) return RunPackageCommand({"apt", "purge", "--yes", "x11vnc"});
    return Error::New("Não foi possível realizar a desinstalação do x11vnc");
  });
}

void CheckInstallation(const inventory::ToolRunner& tools, bool should_be_installed,
                       bool refresh_inventory) {
  if (should_be_installed) {
    LogDebug("Verificando se o VNC esta instalado");
    if (!found("x11vnc")) {
      LogDebug("Nao esta instalado. Iniciando instalacao");
      [[maybe_unused]] const Error err = Install(tools);
    }
  } else if (found("x11vnc")) {
    LogNotice("Removendo VNC, pois ele nao deve estar instalado");
    [[maybe_unused]] const Error err = Uninstall(tools);
  }
  if (refresh_inventory) inventory::system::RATools(tools, true);
}

void StopInstances(ChildSet& sessions) {
  // Done when they are gone, so a new session never shares the screen with the one it replaces.
  sessions.StopAll(
      {.signal = SIGTERM,
       .announce =
           [](const ChildProcess& child) {
             LogNotice(fmt::format("Finalizando processo do x11vnc com PID {}", child.Pid()));
           },
       .failed = [](const ChildProcess&, const Error& err) { LogError("", err); }});
}

size_t RunningSessions(const ChildSet& sessions) {
  return sessions.Running().size();
}

void RemoteAccess(const std::shared_ptr<ChildSet>& sessions, const inventory::ToolRunner& tools,
                  const std::string& repeater_id, const std::string& repeater_host) {
  auto connection = ConnectionText(repeater_id, repeater_host);
  if (!connection.ok()) {
    LogError("Dados do repetidor recusados para o acesso remoto: ", connection.error());
    return;
  }
  // x11vnc serves X displays only: on a Wayland desktop it would fail on a display that does not
  // exist, so the technician gets this answer instead, and nothing is installed for it.
  if (auto type = ActiveSeatSessionType(); type.ok() && *type == "wayland") {
    LogError(fmt::format(
        "Acesso remoto não iniciado: a sessão ativa do seat0 é do tipo {}, que o x11vnc não atende",
        *type));
    return;
  }
  if (Error err = Install(tools); !err.ok()) {
    LogError("", err);
    return;
  }
  StopInstances(*sessions);
  Go("sessão VNC",
     [sessions, connection = std::move(connection.value())] { session(*sessions, connection); });
}

}  // namespace ombrix::vnc

namespace ombrix::splashtop {

void CheckInstallation(const inventory::ToolRunner& tools, bool, bool refresh_inventory) {
  if (refresh_inventory) inventory::system::RATools(tools, true);
}

Error Install() {
  return {};
}

Error Uninstall() {
  return {};
}

// The password is neither kept nor logged.
void CreateConnection(const std::string&, const std::string&) {}

}  // namespace ombrix::splashtop
