#include "service/startup.h"

#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "actions/conf_reader.h"
#include "actions/downloads.h"
#include "actions/scripts/result_queue.h"
#include "actions/scripts/script_run.h"
#include "actions/uninstall.h"
#include "assets/icon_assets.h"
#include "build_config.h"
#include "child_process.h"
#include "commands/tray_surveyor.h"
#include "database.h"
#include "files.h"
#include "inventory/cycle.h"
#include "log.h"
#include "scheduler.h"
#include "selfupdate.h"
#include "service/session_setup.h"
#include "service/watchdog.h"
#include "session/machine_fingerprint.h"
#include "session/registration.h"
#include "settings.h"
#include "tasks.h"
#include "tools/monitoring.h"
#include "tools/remote_access.h"

extern char** environ;

namespace ombrix {

std::atomic<bool> runningAsService{false};

namespace {

std::vector<std::string>& commandLine() {
  static std::vector<std::string> argv;
  return argv;
}

bool devEnvironment() {
  const char* env = std::getenv("ENV");
  if (!env) return false;
  std::string upper;
  for (const char* p = env; *p; ++p)
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return upper == "DEV";
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// A termination signal taken while the start-up sequence waited: the shutdown acts on it.
std::optional<int>& signalDuringStartUp() {
  static std::optional<int> sig;
  return sig;
}

// Waits up to `timeout` for a termination signal; true when one came. Only the main thread runs
// the start-up sequence, and the signals are blocked everywhere, so it is taken here or queued.
bool stopRequestedWithin(std::chrono::milliseconds timeout) {
  const sigset_t set = terminationSignals();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec ts{
        .tv_sec = static_cast<time_t>(secs.count()),
        .tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
    const int sig = ::sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) {
      signalDuringStartUp() = sig;
      return true;
    }
    if (errno != EINTR) return false;  // EAGAIN: the time is up
  }
}

// The trays' channel: the socket folder, the socket and its listener. Any failure is CRITICAL
// and ends the process.
std::unique_ptr<Surveyor> openTrayChannel(Liveness& liveness) {
  const Paths& paths = GetPaths();
  if (Error err = MakeRunDir(paths.RunDir); !err.ok()) {
    Fatal({.Error = err, .Msg = "Falha ao criar diretório de socket: ", .STDOut = true});
  }
  auto trays = std::make_unique<Surveyor>(paths.TrayFile);
  if (Error err = trays->Open(); !err.ok()) {
    Fatal({.Error = err, .Msg = "Falha ao criar socket: ", .STDOut = true});
  }
  trays->Watch(liveness);
  if (Error err = trays->Listen(paths.SocketFile); !err.ok()) {
    Fatal({.Error = err, .Msg = "Falha ao abrir socket: ", .STDOut = true});
  }
  return trays;
}

}  // namespace

std::string UsageText() {
  if (devEnvironment()) {
    return "Usage: ombrix-agent start | stop | status | version | uninstall | installService | "
           "removeService";
  }
  return "Usage: ombrix-agent start | stop | status | version | uninstall";
}

void BlockTerminationSignals() {
  const sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Service::Service(ServiceManager manager) : manager_(std::move(manager)) {}

Result<std::string> Service::Manage(const std::function<void()>& tasks_fn,
                                    const std::function<void()>& shutdown_fn,
                                    const std::vector<std::string>& args) {
  if (args.empty()) return serviceMode(tasks_fn, shutdown_fn);
  const std::string& cmd = args[0];
  if (cmd == "start") return manager_.Start();
  if (cmd == "stop") return manager_.Stop();
  if (cmd == "status") return manager_.Status();
  if (cmd == "version") return fmt::format("Versão: {}", build::kAgentVersion);
  if (cmd == "updateGuard") return update::GuardTrial([this] { return manager_.Restart(); });
  if (cmd == "installService") return manager_.Install();
  if (cmd == "removeService") return manager_.Remove();
  if (cmd == "uninstall") {
    return uninstaller::CommandLine(args.size() > 1 ? args[1] : std::string());
  }
  return UsageText();
}

Result<std::string> Service::serviceMode(const std::function<void()>& tasks_fn,
                                         const std::function<void()>& shutdown_fn) {
  if (devEnvironment()) {
    std::fputs("Running in Dev mode\n", stdout);
    std::fflush(stdout);
  }
  if (auto status = manager_.Status();
      status.ok() && status->find("running") != std::string::npos) {
    runningAsService = true;
  }
  // The signals were blocked at program start: whatever arrives while the start-up sequence
  // runs stays queued and is acted on afterwards.
  tasks_fn();

  int sig = 0;
  if (signalDuringStartUp()) {
    sig = *signalDuringStartUp();
  } else {
    const sigset_t set = terminationSignals();
    while (sigwait(&set, &sig) != 0) {
    }
  }
  fmt::print("Got signal: {}\n", SignalName(sig));
  std::fflush(stdout);

  shutdown_fn();
  LogNotice("Servico do agente finalizado");
  return std::string("Service exited");
}

void closeDown(AgentParts& parts) {
  NotifyStopping();
  parts.watchdog.Stop();
  if (monitoring::Active()) monitoring::Stop(*parts.shared.collectors);
  if (parts.trays) parts.trays->Close();
  if (parts.seatWatch) parts.seatWatch->Stop();
  CloseDB();
  vnc::StopInstances(*parts.shared.vncSessions);
  parts.maintenance.Stop();
}

void tasks(AgentParts& parts) {
  LogNotice("Agente Iniciado");
  LogNotice(fmt::format("Versão do Agente: {}", build::kAgentVersion));

  {
    // The start-up's database steps share one opening of the file.
    const auto db = DB();
    if (!db.ok()) LogError("Erro abrindo o Banco de dados: ", db.error());
    if (Error err = CreateTables(); !err.ok()) {
      LogError("Erro ao criar tabelas: ", err);
    }
    // On a machine cloned from another, the identity and what the database holds for it are
    // the other machine's: given up before anything reports or registers with them.
    CheckMachineClone();
    // Scripts an earlier run left running (cut off by a restart) report that they were; with the
    // results that run could not deliver, they go out through the queue.
    if (Error err = ReportInterruptedScripts(parts.shared.scripts.pending); !err.ok()) {
      LogError("Erro ao ler as ações de script interrompidas: ", err);
    }
  }
  parts.shared.scripts.pending.Resume();

  // A build on trial after an update counts its starts; past the bound the previous build comes
  // back in its place.
  update::NoteTrialStart(runningAsService);

  // May replace the executable and restart into it.
  update::Run();

  // The trays' channel; failing to create it ends the agent.
  parts.trays = openTrayChannel(parts.liveness);

  // conf.json is for root and the user at the screen: set now (an installation of an earlier
  // version left it readable by everybody) and again whenever the active session changes.
  const SeatUserLookup seat_user = [] { return ActiveSeatUser(); };
  UpdateConfReader(seat_user);
  if (auto watch = ActiveSessionWatch::Start([seat_user] { UpdateConfReader(seat_user); });
      watch.ok()) {
    parts.seatWatch = std::move(watch.value());
    // A change between the first look and the start of the watch is not missed.
    UpdateConfReader(seat_user);
  } else {
    LogWarning("Não foi possível acompanhar a sessão ativa: ", watch.error());
  }

  const Paths& paths = GetPaths();
  if (DirExist(paths.DataDir)) ::chmod(paths.DataDir.c_str(), 0755);
  // Script bodies are root's alone; an installation from before keeps none of them around.
  if (Error err = PrepareScriptsDir(paths.ScriptsDir); !err.ok()) {
    LogError("Erro ajustando a pasta de scripts: ", err);
  }
  // Every user may add and remove files of their own there, but none may replace another's or
  // the agent's: root-owned with the sticky bit.
  if (Error err = PrepareDownloadsDir(paths.DownloadsDir); !err.ok()) {
    LogError("Erro criando a pasta downloads: ", err);
  }

  parts.maintenance.Watch(parts.liveness, "agendador de manutenção");
  if (Error err = parts.maintenance.AddFunc("1 0 * * *", "rotação de logs", [] { Rotate(); });
      !err.ok()) {
    LogError("Erro agendando a manutenção dos logs: ", err);
  }
  parts.maintenance.Start();

  // The machine's identity for the inventory, read once for the life of the process.
  parts.shared.inventory = std::make_shared<const inventory::Sources>(
      inventory::TakeStartupSources(inventory::ToolRunner()));

  // Ready once the local parts run: the registration may wait for the server without limit, and
  // a service manager must not count that as a start that never ends. The loops started so far
  // are watched from now on, the broker session's as they come.
  NotifyReady();
  parts.watchdog.Start(WatchdogPeriod());

  // Until the equipment has an identity nothing else can talk to the servers. A stop asked for
  // meanwhile ends the wait: an agent that cannot register must still stop when told to.
  if (!RegistrationLoop(std::chrono::seconds(60), parts.shared.EquipmentQuery().startInventory,
                        stopRequestedWithin)) {
    return;
  }

  if (Error err = CheckIconsUpdate(); !err.ok()) {
    Go("erro de ícones",
       [err] { LogError("Ocorreu um erro ao verificar atualização de icones do app: ", err); });
  }

  Surveyor* trays = parts.trays.get();
  BrokerSessionOptions options = AgentSessionOptions(parts.shared);
  options.liveness = &parts.liveness;
  parts.session = std::make_unique<AgentSession>(
      std::move(options),
      [trays](const std::string& text, bool wait) { return trays->Send(text, wait); },
      parts.shared);
  AgentSession* session = parts.session.get();
  Go("sessão com o servidor", [session] { session->Session().Run(); });
}

void SetCommandLine(std::vector<std::string> argv) {
  commandLine() = std::move(argv);
}

void Restart() {
  LogEntry{.Level = kNotice, .Msg = "Reiniciando o serviço", .STDOut = true}.New();
  const auto& argv = commandLine();
  const auto program = FindProgram(argv.empty() ? std::string() : argv[0]);
  if (!program.ok()) {
    LogEntry{.Level = kError,
             .Error = program.error(),
             .Msg = "Erro reiniciando o serviço",
             .STDOut = true}
        .New();
    return;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The new image starts with the signals unblocked, as any fresh start does.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // Nothing of this image's (the broker's socket, a library's descriptor) lives on in the next:
  // marked rather than closed, so a failed exec leaves this process as it was.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(program->c_str(), args.data(), environ);
  const int err = errno;
  BlockTerminationSignals();
  LogEntry{.Level = kError,
           .Error = ErrnoError("exec", err),
           .Msg = "Erro reiniciando o serviço",
           .STDOut = true}
      .New();
}

}  // namespace ombrix
