#include "commands/dispatcher.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "actions/desktop_user.h"
#include "actions/downloads.h"
#include "actions/log_files.h"
#include "actions/power.h"
#include "actions/process_list.h"
#include "actions/run_as_user.h"
#include "actions/scripts/script_run.h"
#include "actions/systemd_units.h"
#include "actions/uninstall.h"
#include "files.h"
#include "inventory/cycle.h"
#include "inventory/system/system.h"
#include "log.h"
#include "selfupdate.h"
#include "settings.h"
#include "tasks.h"
#include "tools/chat.h"
#include "tools/confirm_tool.h"
#include "tools/remote_access.h"

namespace ombrix {
namespace {

// Work that runs as a task of its own, so the handler returns and the next message is delivered.
Route inTask(std::function<std::optional<Reply>(const CommandContext&, const CommandMSG&)> work) {
  return [work = std::move(work)](const CommandContext& context, const CommandMSG& command,
                                  const std::string&) -> RouteWork {
    return [&context, command, work] { return work(context, command); };
  };
}

// The same, for work that has no reply.
Route silent(std::function<void(const CommandContext&, const CommandMSG&)> work) {
  return inTask([work = std::move(work)](const CommandContext& context,
                                         const CommandMSG& command) -> std::optional<Reply> {
    work(context, command);
    return std::nullopt;
  });
}

// Takes the list in the handler itself, so it shows the state when the command arrived; only the
// reply goes out from a task.
Route listing(const char* action, std::string (*list)()) {
  return [action, list](const CommandContext&, const CommandMSG&, const std::string&) -> RouteWork {
    return [action, param = list()]() -> std::optional<Reply> { return Reply{action, param}; };
  };
}

// The outcome of the job is in the log; the dashboard sees it in the fresh list.
std::optional<Reply> manageAndList(const std::string& name, const char* verb) {
  [[maybe_unused]] const Error err = ManageService(name, verb);
  return Reply{"list_services", ListServices()};
}

// The tray's only reply is a PNG in Base64. It comes from another user's process, so anything
// else is refused rather than passed on to the dashboard.
bool isBase64Text(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '/' || c == '=';
  });
}

// Asks the tray for a screenshot and hands it to the dashboard as it came (size bounded by the
// channel's message limit).
std::optional<Reply> requestPrintScreen(const CommandContext& context, const std::string& payload) {
  auto shot = context.survey(payload, true);
  if (shot.ok() && !isBase64Text(shot.value())) {
    shot = Error::New("a resposta da bandeja não é um texto Base64");
  }
  if (!shot.ok()) {
    LogError("Ocorreu um erro ao obter o PrintScreen do equipamento: ", shot.error());
    return std::nullopt;
  }
  return Reply{"show_equipment_print", shot.value()};
}

// Brings the consent dialog up to date and asks the person at the screen; the dialog posts the
// answer itself. The question is its one argument, passed without any shell.
void remoteAccessConfirm(const std::string& message) {
  CheckOmConfirmInstallation();
  auto program = CmdAsUser(GetPaths().ConfirmFile, {message});
  auto started = program.ok() ? program->Start() : Result<ChildProcess>(program.error());
  if (!started.ok()) {
    LogError("Erro ao executar o utilitário de confirmação de acesso remoto: ", started.error());
  }
}

std::map<std::string, Route> buildRoutes() {
  std::map<std::string, Route> routes;
  for (const char* name : {"reboot", "reboot_safe", "reboot_normal"}) {
    routes[name] = silent(
        [](const CommandContext&, const CommandMSG&) { [[maybe_unused]] Error logged = Reboot(); });
  }
  routes["shutdown"] = silent(
      [](const CommandContext&, const CommandMSG&) { [[maybe_unused]] Error logged = Shutdown(); });
  routes["list_processes"] = listing("list_processes", ListProcs);
  routes["kill_process"] = inTask([](const CommandContext&, const CommandMSG& c) {
    KillProc(c.PID);
    return std::optional<Reply>(Reply{"list_processes", ListProcs()});
  });
  routes["list_services"] = listing("list_services", [] { return ListServices(); });
  routes["start_service"] = inTask(
      [](const CommandContext&, const CommandMSG& c) { return manageAndList(c.Name, "start"); });
  // The remote-access service of the dashboard ends this agent's VNC sessions and answers nothing.
  routes["stop_service"] = inTask([](const CommandContext& context, const CommandMSG& c) {
    if (c.Name == "uvnc_service") {
      vnc::StopInstances(*context.vncSessions);
      return std::optional<Reply>();
    }
    return manageAndList(c.Name, "stop");
  });
  routes["restart_service"] = inTask(
      [](const CommandContext&, const CommandMSG& c) { return manageAndList(c.Name, "restart"); });
  routes["list_log_files"] = listing("list_log_files", ListLogFiles);
  routes["download_log_file"] =
      silent([](const CommandContext&, const CommandMSG& c) { DownloadLogFile(c.Filename); });
  routes["download_file"] = silent([](const CommandContext& context, const CommandMSG& c) {
    if (!downloads::DownloadFile(c.Filename, c.FileURL).ok()) return;
    // The tray opens the folder; the channel logs its own failures.
    if (auto survey = MapToString(Json{{"action", "open_downloads_dir"}}); survey.ok()) {
      [[maybe_unused]] auto sent = context.survey(survey.value(), false);
    }
  });
  routes["update"] = silent([](const CommandContext&, const CommandMSG&) { update::Run(); });
  routes["uninstall"] = silent([](const CommandContext&, const CommandMSG&) {
    if (const Error err = uninstaller::Do(); !err.ok()) {
      LogError("Erro ao iniciar a desinstalação: ", err);
    }
  });
  routes["current_user"] =
      silent([](const CommandContext&, const CommandMSG&) { SendCurrentUser(); });
  // The payload goes to the tray exactly as it came from the broker.
  routes["print_screen"] = [](const CommandContext& context, const CommandMSG&,
                              const std::string& payload) -> RouteWork {
    return [&context, payload] { return requestPrintScreen(context, payload); };
  };
  routes["show_tooltip"] = [](const CommandContext& context, const CommandMSG&,
                              const std::string& payload) -> RouteWork {
    return [&context, payload]() -> std::optional<Reply> {
      if (auto sent = context.survey(payload, false); !sent.ok()) {
        LogError("Ocorreu um erro ao enviar uma notificação: ", sent.error());
      }
      return std::nullopt;
    };
  };
  routes["run_script"] = silent([](const CommandContext& context, const CommandMSG& c) {
    context.scripts.Run(c.ScriptActionID, c.Name, c.ScriptType, c.Content, c.Timeout);
  });
  routes["cancel_script"] = silent([](const CommandContext& context, const CommandMSG& c) {
    context.scripts.Cancel(c.ScriptActionID);
  });
  routes["inventory"] = silent([](const CommandContext& context, const CommandMSG&) {
    inventory::Do(*context.inventory, true);
  });
  routes["ra_tools_inventory"] = silent([](const CommandContext& context, const CommandMSG&) {
    inventory::system::RATools(context.inventory->tools, true);
  });
  routes["remote_access_confirm"] =
      silent([](const CommandContext&, const CommandMSG& c) { remoteAccessConfirm(c.Message); });
  routes["vnc_html5"] = silent([](const CommandContext& context, const CommandMSG& c) {
    vnc::RemoteAccess(context.vncSessions, context.inventory->tools, c.Param, c.Host);
  });
  routes["check_vnc_installation"] = silent([](const CommandContext& context, const CommandMSG& c) {
    vnc::CheckInstallation(context.inventory->tools, c.ShouldBeInstalled, true);
  });
  routes["install_splashtop"] = silent([](const CommandContext&, const CommandMSG&) {
    [[maybe_unused]] const Error err = splashtop::Install();
  });
  routes["uninstall_splashtop"] = silent([](const CommandContext&, const CommandMSG&) {
    [[maybe_unused]] const Error err = splashtop::Uninstall();
  });
  routes["check_splashtop_installation"] =
      silent([](const CommandContext& context, const CommandMSG& c) {
        splashtop::CheckInstallation(context.inventory->tools, c.ShouldBeInstalled, true);
      });
  routes["create_splashtop_connection"] = silent([](const CommandContext&, const CommandMSG& c) {
    splashtop::CreateConnection(c.RMMSessionPWD, c.ReqPerm);
  });
  routes["install_chat"] = silent([](const CommandContext& context, const CommandMSG&) {
    chat::Install(*context.chatUpdateInfo, false);
  });
  routes["update_chat_v2"] = silent([](const CommandContext& context, const CommandMSG&) {
    chat::CheckUpdate(*context.chatUpdateInfo, false);
  });
  routes["uninstall_chat_v2"] =
      silent([](const CommandContext&, const CommandMSG&) { chat::Uninstall(); });
  routes["open_chat_v2"] = silent([](const CommandContext& context, const CommandMSG&) {
    chat::Open(*context.chatUpdateInfo, *context.chats);
  });
  routes["close_chat_v2"] =
      silent([](const CommandContext& context, const CommandMSG&) { chat::Close(*context.chats); });
  // Recognised and ignored: the session password in it is neither stored, logged nor used.
  routes["set_splashtop_rmm_session_pwd"] = [](const CommandContext&, const CommandMSG&,
                                               const std::string&) { return RouteWork(); };
  return routes;
}

}  // namespace

const std::map<std::string, Route>& Routes() {
  static const std::map<std::string, Route> routes = buildRoutes();
  return routes;
}

std::string ResponseTopic(const std::string& equipment_id) {
  return fmt::format("equipment/{}/command/response", equipment_id);
}

CommandMSG ReplyEnvelope(const BrokerIdentity& identity, const std::string& action,
                         const std::string& param) {
  return CommandMSG{.Action = action,
                    .EquipmentID = identity.EquipmentID,
                    .EquipmentUUID = identity.EquipmentUUID,
                    .OrganizationID = identity.OrgID,
                    .Param = param,
                    .Type = "web"};
}

void webResponse(BrokerClient& client, const std::string& action, const std::string& param) {
  const std::string payload = EncodeCommand(ReplyEnvelope(client.Identity(), action, param));
  const Error err = client.Publish(ResponseTopic(client.Identity().EquipmentID), payload, 2, true);
  LogEntry{.Level = kDebug,
           .Msg = "Enviando Dados para Web. Status: ",
           .DebugData = err.ok() ? "true" : "false"}
      .New();
}

Dispatcher::Dispatcher(CommandContext context, DispatcherLimits limits)
    : context_(std::move(context)), limits_(limits) {}

Dispatcher::~Dispatcher() {
  Stop();
}

void Dispatcher::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  // What has not begun is not begun at all: the agent is going away.
  const uint64_t waiting = queue_.size();
  queue_.clear();
  queuedBytes_ = 0;
  noteDrops(waiting, true);
  cv_.wait(lock, [&] { return workers_ == 0; });
  lock.unlock();
  // A stopped dispatcher is not a stuck one.
  heartbeat_ = Heartbeat();
}

void Dispatcher::Watch(Liveness& liveness) {
  // Asked at every watchdog interval: with every place taken and none freed since the last
  // question, the commands are stuck, and the watchdog hears nothing.
  heartbeat_ = liveness.Join("despachante", [this] {
    // Never waits: a dispatcher stuck under its lock must not stop the watchdog as well. The
    // lock is held only for moments, so a healthy one is met free at one of the questions.
    const std::unique_lock lock(mu_, std::try_to_lock);
    if (lock.owns_lock() && workers_ < limits_.running) heartbeat_.Beat();
  });
}

int Dispatcher::Running() const {
  std::lock_guard lock(mu_);
  return workers_;  // each worker runs one command from its start until it ends
}

size_t Dispatcher::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

uint64_t Dispatcher::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Dispatcher::noteDrops(uint64_t more, bool force) {
  dropped_ += more;
  unreported_ += more;
  const auto now = std::chrono::steady_clock::now();
  if (unreported_ == 0 || (!force && now < nextDropReport_)) return;
  LogWarning(
      fmt::format("Fila de comandos cheia: {} comando(s) descartado(s) desde o último "
                  "aviso (no máximo {} em execução e {} na fila)",
                  unreported_, limits_.running, limits_.queued));
  unreported_ = 0;
  nextDropReport_ = now + limits_.dropLogInterval;
}

void Dispatcher::run(Pending& command) {
  // A route that throws ends only its own command; the worker goes on with the next one.
  RunGuarded(command.name, [&] {
    if (std::optional<Reply> reply = command.work()) {
      webResponse(context_.publisher, reply->action, reply->param);
    }
  });
  // Whatever the work holds goes now, not when the worker takes its next command.
  command.work = nullptr;
}

void Dispatcher::work(Pending first) {
  // The worker uses the dispatcher and its context: Stop waits for it before either goes.
  Pending command = std::move(first);
  for (;;) {
    run(command);
    heartbeat_.Beat();
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      --workers_;
      cv_.notify_all();
      return;
    }
    command = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= command.bytes;
  }
}

bool Dispatcher::Submit(const std::string& name, RouteWork work, size_t bytes) {
  Pending command{name, std::move(work), bytes};
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    const bool full = queue_.size() >= limits_.queued || queuedBytes_ + bytes > limits_.queuedBytes;
    if (workers_ >= limits_.running) {
      if (full) {
        noteDrops(1, false);
        return false;
      }
      queuedBytes_ += bytes;
      queue_.push_back(std::move(command));
      noteDrops(0, false);
      return true;
    }
    if (!queue_.empty()) {
      // Left behind by a thread that could not start: the oldest goes first.
      if (full) {
        noteDrops(1, false);
        return false;
      }
      queuedBytes_ += bytes;
      queue_.push_back(std::move(command));
      command = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= command.bytes;
    }
    noteDrops(0, false);
    ++workers_;
  }
  // The thread takes the command along; should it not start, the command is still ours.
  auto taken = std::make_shared<Pending>(std::move(command));
  if (Go(name, [this, taken] { this->work(std::move(*taken)); })) return true;
  // Go has logged why. A running worker takes the command later; without one nothing would,
  // and what waits is dropped with it.
  std::lock_guard lock(mu_);
  --workers_;
  cv_.notify_all();
  if (workers_ > 0 && !stopping_) {
    queuedBytes_ += taken->bytes;
    queue_.push_front(std::move(*taken));
    return true;
  }
  const uint64_t lost = 1 + queue_.size();
  queue_.clear();
  queuedBytes_ = 0;
  noteDrops(lost, false);
  return false;
}

void Dispatcher::Handle(const BrokerMessage& message) {
  auto [command, err] = DecodeCommand(message.Payload);
  if (!err.ok()) LogError("", err);
  LogDebug(fmt::format("Recebido comando {}", command.Action));
  const auto& routes = Routes();
  // Byte for byte: another letter case or surrounding blanks match nothing.
  auto it = routes.find(command.Action);
  if (it == routes.end()) return;
  if (RouteWork work = it->second(context_, command, message.Payload)) {
    Submit(command.Action, std::move(work), message.Payload.size());
  }
}

}  // namespace ombrix
