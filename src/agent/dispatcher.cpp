#include "dispatcher.h"

#include <fmt/format.h>

#include "log.h"
#include "script_action.h"
#include "tasks.h"

namespace ombrix {
namespace {

// Runs work as a task of its own so the handler returns and the next message is delivered.
Route inTask(const char* name, std::function<void(BrokerClient&, const CommandMSG&)> work) {
  return [name, work = std::move(work)](BrokerClient& client, const CommandMSG& command, const std::string&) {
    Go(name, [&client, command, work] { work(client, command); });
  };
}

std::map<std::string, Route> buildRoutes() {
  std::map<std::string, Route> routes;
  routes["run_script"] = inTask("run_script", [](BrokerClient&, const CommandMSG& c) {
    RunScript(c.ScriptActionID, c.Name, c.ScriptType, c.Content, c.Timeout);
  });
  routes["cancel_script"] = inTask("cancel_script", [](BrokerClient&, const CommandMSG& c) {
    CancelScript(c.ScriptActionID);
  });
  // Recognised and ignored: the session password in it is neither stored, logged nor used.
  routes["set_splashtop_rmm_session_pwd"] = [](BrokerClient&, const CommandMSG&, const std::string&) {};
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

CommandMSG ReplyEnvelope(const BrokerIdentity& identity, const std::string& action, const std::string& param) {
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
  LogEntry{.Level = kDebug, .Msg = "Enviando Dados para Web. Status: ", .DebugData = err ? "false" : "true"}.New();
}

void commandHandler(BrokerClient& client, const BrokerMessage& message) {
  auto [command, err] = DecodeCommand(message.Payload);
  if (err) LogEntry{.Level = kError, .Error = err, .Msg = ""}.New();
  LogEntry{.Level = kDebug, .Msg = fmt::format("Recebido comando {}", command.Action)}.New();
  const auto& routes = Routes();
  // Byte for byte: another letter case or surrounding blanks match nothing.
  if (auto it = routes.find(command.Action); it != routes.end()) it->second(client, command, message.Payload);
}

}  // namespace ombrix
