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
#include "commands/tray_surveyor.h"
#include "files.h"
#include "inventory/cycle.h"
#include "inventory/system/system.h"
#include "log.h"
#include "selfupdate.h"
#include "settings.h"
#include "tasks.h"
#include "tools/confirm_tool.h"
#include "tools/remote_access.h"

namespace ombrix {
namespace {

// Runs work as a task of its own so the handler returns and the next message is delivered.
Route inTask(const char* name, std::function<void(BrokerClient&, const CommandMSG&)> work) {
  return [name, work = std::move(work)](BrokerClient& client, const CommandMSG& command,
                                        const std::string&) {
    Go(name, [&client, command, work] { work(client, command); });
  };
}

// Takes the list in the handler itself, so it shows the state when the command arrived; only the
// reply goes out from a task.
Route listing(const char* action, std::string (*list)()) {
  return [action, list](BrokerClient& client, const CommandMSG&, const std::string&) {
    Go(action, [&client, action, param = list()] { webResponse(client, action, param); });
  };
}

// The outcome of the job is in the log; the dashboard sees it in the fresh list.
void manageAndList(BrokerClient& client, const std::string& name, const char* verb) {
  [[maybe_unused]] const Error err = ManageService(name, verb);
  webResponse(client, "list_services", ListServices());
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
void requestPrintScreen(BrokerClient& client, const std::string& payload) {
  auto shot = SendSurvey(payload, true);
  if (shot.ok() && !isBase64Text(shot.value())) {
    shot = Error::New("a resposta da bandeja não é um texto Base64");
  }
  if (!shot.ok()) {
    LogEntry{.Level = kError,
             .Error = shot.error(),
             .Msg = "Ocorreu um erro ao obter o PrintScreen do equipamento: "}
        .New();
    return;
  }
  webResponse(client, "show_equipment_print", shot.value());
}

// Brings the consent dialog up to date and asks the person at the screen; the dialog posts the
// answer itself. The question is its one argument, passed without any shell.
void remoteAccessConfirm(const std::string& message) {
  CheckOmConfirmInstallation();
  auto program = CmdAsUser(GetPaths().ConfirmFile, {message});
  auto started = program.ok() ? program->Start() : Result<ChildProcess>(program.error());
  if (!started.ok()) {
    LogEntry{.Level = kError,
             .Error = started.error(),
             .Msg = "Erro ao executar o utilitário de confirmação de acesso remoto: "}
        .New();
  }
}

std::map<std::string, Route> buildRoutes() {
  std::map<std::string, Route> routes;
  for (const char* name : {"reboot", "reboot_safe", "reboot_normal"}) {
    routes[name] = inTask(name, [](BrokerClient&, const CommandMSG&) { Reboot(); });
  }
  routes["shutdown"] = inTask("shutdown", [](BrokerClient&, const CommandMSG&) { Shutdown(); });
  routes["list_processes"] = listing("list_processes", ListProcs);
  routes["kill_process"] = inTask("kill_process", [](BrokerClient& client, const CommandMSG& c) {
    KillProc(c.PID);
    webResponse(client, "list_processes", ListProcs());
  });
  routes["list_services"] = listing("list_services", [] { return ListServices(); });
  routes["start_service"] = inTask("start_service", [](BrokerClient& client, const CommandMSG& c) {
    manageAndList(client, c.Name, "start");
  });
  routes["stop_service"] = inTask("stop_service", [](BrokerClient& client, const CommandMSG& c) {
    if (c.Name == "uvnc_service") return vnc::StopInstances();
    manageAndList(client, c.Name, "stop");
  });
  routes["restart_service"] = inTask(
      "restart_service",
      [](BrokerClient& client, const CommandMSG& c) { manageAndList(client, c.Name, "restart"); });
  routes["list_log_files"] = listing("list_log_files", ListLogFiles);
  routes["download_log_file"] = inTask(
      "download_log_file", [](BrokerClient&, const CommandMSG& c) { DownloadLogFile(c.Filename); });
  routes["download_file"] = inTask("download_file", [](BrokerClient&, const CommandMSG& c) {
    if (Error err = downloads::DownloadFile(c.Filename, c.FileURL)) return;
    // The tray opens the folder; the channel logs its own failures.
    if (auto survey = MapToString(Json{{"action", "open_downloads_dir"}}); survey.ok()) {
      [[maybe_unused]] auto sent = SendSurvey(survey.value(), false);
    }
  });
  routes["update"] = inTask("update", [](BrokerClient&, const CommandMSG&) { update::Run(); });
  routes["uninstall"] = inTask("uninstall", [](BrokerClient&, const CommandMSG&) {
    if (Error err = uninstaller::Do()) {
      LogEntry{.Level = kError, .Error = err, .Msg = "Erro ao iniciar a desinstalação: "}.New();
    }
  });
  routes["current_user"] =
      inTask("current_user", [](BrokerClient&, const CommandMSG&) { SendCurrentUser(); });
  // The payload goes to the tray exactly as it came from the broker.
  routes["print_screen"] = [](BrokerClient& client, const CommandMSG&, const std::string& payload) {
    Go("print_screen", [&client, payload] { requestPrintScreen(client, payload); });
  };
  routes["show_tooltip"] = [](BrokerClient&, const CommandMSG&, const std::string& payload) {
    Go("show_tooltip", [payload] {
      if (auto sent = SendSurvey(payload, false); !sent.ok()) {
        LogEntry{.Level = kError,
                 .Error = sent.error(),
                 .Msg = "Ocorreu um erro ao enviar uma notificação: "}
            .New();
      }
    });
  };
  routes["run_script"] = inTask("run_script", [](BrokerClient&, const CommandMSG& c) {
    RunScript(c.ScriptActionID, c.Name, c.ScriptType, c.Content, c.Timeout);
  });
  routes["cancel_script"] = inTask(
      "cancel_script", [](BrokerClient&, const CommandMSG& c) { CancelScript(c.ScriptActionID); });
  routes["inventory"] =
      inTask("inventory", [](BrokerClient&, const CommandMSG&) { inventory::Do(true); });
  routes["ra_tools_inventory"] = inTask("ra_tools_inventory", [](BrokerClient&, const CommandMSG&) {
    inventory::system::RATools(true);
  });
  routes["remote_access_confirm"] =
      inTask("remote_access_confirm",
             [](BrokerClient&, const CommandMSG& c) { remoteAccessConfirm(c.Message); });
  routes["vnc_html5"] = inTask(
      "vnc_html5", [](BrokerClient&, const CommandMSG& c) { vnc::RemoteAccess(c.Param, c.Host); });
  routes["check_vnc_installation"] =
      inTask("check_vnc_installation", [](BrokerClient&, const CommandMSG& c) {
        vnc::CheckInstallation(c.ShouldBeInstalled, true);
      });
  routes["install_splashtop"] = inTask("install_splashtop", [](BrokerClient&, const CommandMSG&) {
    [[maybe_unused]] const Error err = splashtop::Install();
  });
  routes["uninstall_splashtop"] =
      inTask("uninstall_splashtop", [](BrokerClient&, const CommandMSG&) {
        [[maybe_unused]] const Error err = splashtop::Uninstall();
      });
  routes["check_splashtop_installation"] =
      inTask("check_splashtop_installation", [](BrokerClient&, const CommandMSG& c) {
        splashtop::CheckInstallation(c.ShouldBeInstalled, true);
      });
  routes["create_splashtop_connection"] =
      inTask("create_splashtop_connection", [](BrokerClient&, const CommandMSG& c) {
        splashtop::CreateConnection(c.RMMSessionPWD, c.ReqPerm);
      });
  // Recognised and ignored: the session password in it is neither stored, logged nor used.
  routes["set_splashtop_rmm_session_pwd"] = [](BrokerClient&, const CommandMSG&,
                                               const std::string&) {};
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
           .DebugData = err ? "false" : "true"}
      .New();
}

void commandHandler(BrokerClient& client, const BrokerMessage& message) {
  auto [command, err] = DecodeCommand(message.Payload);
  if (err) LogEntry{.Level = kError, .Error = err, .Msg = ""}.New();
  LogEntry{.Level = kDebug, .Msg = fmt::format("Recebido comando {}", command.Action)}.New();
  const auto& routes = Routes();
  // Byte for byte: another letter case or surrounding blanks match nothing.
  if (auto it = routes.find(command.Action); it != routes.end())
    it->second(client, command, message.Payload);
}

}  // namespace ombrix
