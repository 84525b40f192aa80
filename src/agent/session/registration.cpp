#include "session/registration.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "actions/uninstall.h"
#include "assets/icon_assets.h"
#include "build_config.h"
#include "conf.h"
#include "http_client.h"
#include "log.h"
#include "server.h"
#include "tasks.h"
#include "tools/monitoring.h"
#include "tools/remote_access.h"
#include "web_api.h"

namespace ombrix {
namespace {

// Deeper answers are refused before they are parsed: our JSON writers and the log's value
// rendering recurse, and a few hundred thousand brackets would run a task out of stack.
constexpr int kMaxAnswerDepth = 64;

const char kDecodeError[] = "Erro ao decodificar a resposta JSON do servidor: ";

// Starts an inventory cycle when the starter given is set.
void startInventory(const InventoryStarter& starter, bool force) {
  if (starter) starter(force);
}

void uninstall(const std::optional<std::string>& reason) {
  const Error err = reason ? uninstaller::DoWithReason(*reason) : uninstaller::Do();
  if (!err.ok()) {
    LogError("Erro ao iniciar a desinstalação: ", err);
  }
}

Error checkIconsUpdate() {
  return CheckIconsUpdate();
}

Result<std::string> hostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return ErrnoError("gethostname", errno);
  return std::string(buf);
}

Result<Json> parseAnswer(std::string_view body) {
  return ReadJSON(body, {.MaxDepth = kMaxAnswerDepth});
}

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    default:
      return "null";
  }
}

Error wrongType(const Json& v, const char* record, const char* key, const char* want) {
  const std::string shown = v.is_number() ? "number " + EncodeCompact(v) : typeName(v);
  return Error::New(fmt::format("json: não é possível converter {} em {}.{} do tipo {}", shown,
                                record, key, want));
}

// The answer as an object: null stands for an empty one, any other kind is an error.
Result<Json> answerObject(std::string_view body, const char* record) {
  auto v = parseAnswer(body);
  if (!v.ok()) return v.error();
  if (v->is_null()) return Json::object();
  if (!v->is_object()) {
    return Error::New(fmt::format("json: não é possível converter {} em {}", typeName(*v), record));
  }
  return std::move(v).value();
}

Error textMember(const Json& o, const char* record, const char* key, std::string& out) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return wrongType(*it, record, key, "string");
  out = it->get<std::string>();
  return {};
}

// Logged by Write when it fails; the previous settings then stay in force.
Error writeSettings(const Json& answer) {
  return Write(SettingsChanges(answer));
}

void updateConfig(std::string_view body, const EquipmentQueryParts& parts) {
  auto answer = answerObject(body, "map");
  if (!answer.ok()) {
    LogError(kDecodeError, answer.error());
    return;
  }
  // The checks below act on the settings just written; with the old ones still in force there
  // is nothing new for them to act on.
  if (!writeSettings(*answer).ok()) return;

  LogDebug("Verificando whitelabel");
  if (Error err = checkIconsUpdate(); !err.ok()) {
    LogError("Ocorreu um erro ao verificar atualização de icones do app: ", err);
  }
  const auto version = answer->find("yaml_config_version");
  monitoring::CheckYAMLVersion(parts.collectors,
                               FormatValue(version == answer->end() ? Json(nullptr) : *version));
  // The collector's configuration check may restart it; its status is asked afterwards.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  monitoring::CheckStatus(parts.collectors);
  const auto remote = answer->find("go_to_remote");
  vnc::CheckInstallation(
      parts.tools, remote != answer->end() && remote->is_boolean() && remote->get<bool>(), false);
}

void actionHandler(std::string_view body, const EquipmentQueryParts& parts) {
  auto action = DecodeEquipmentGetAction(body);
  if (!action.ok()) {
    LogError(kDecodeError, action.error());
    return;
  }
  const std::string& name = action->Action;
  if (name == "uninstall") {
    uninstall(action->Reason);
  } else if (name == "stop_service") {
    std::fflush(stdout);
    _exit(0);
  } else if (name == "update_config") {
    updateConfig(body, parts);
  } else if (name == "updateInventory") {
    startInventory(parts.startInventory, false);
  } else if (name == "recreate_equipment") {
    auto answer = answerObject(body, "map");
    if (!answer.ok()) {
      LogError(kDecodeError, answer.error());
      return;
    }
    [[maybe_unused]] const Error logged = writeSettings(*answer);
  } else {
    LogError("", Error::New(fmt::format("Ação inválida \"{}\" recebida do servidor", name)));
  }
}

}  // namespace

Result<registrationResp> DecodeRegistration(std::string_view body) {
  const char* record = "registrationResp";
  auto o = answerObject(body, record);
  if (!o.ok()) return o.error();
  registrationResp r;
  if (const auto it = o->find("id"); it != o->end() && !it->is_null()) {
    // Only integers that fit 64 bits: "17", 17.0 and 1e3 are not identities.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      return wrongType(*it, record, "id", "int64");
    }
    r.ID = it->get<int64_t>();
  }
  if (Error err = textMember(*o, record, "uuid", r.UUID); !err.ok()) return err;
  return r;
}

Result<EquipmentGetAction> DecodeEquipmentGetAction(std::string_view body) {
  const char* record = "EquipmentGetAction";
  auto o = answerObject(body, record);
  if (!o.ok()) return o.error();
  EquipmentGetAction a;
  if (Error err = textMember(*o, record, "action", a.Action); !err.ok()) return err;
  if (Error err = textMember(*o, record, "reason", a.Reason); !err.ok()) return err;
  return a;
}

Json SettingsChanges(const Json& answer) {
  static const char* const kKeys[] = {"host",
                                      "ssl",
                                      "port",
                                      "broker_host",
                                      "broker_ssl",
                                      "broker_port",
                                      "whitelabel_url",
                                      "icon_url",
                                      "create_shortcut_on_desktop",
                                      "shortcut_name",
                                      "monitoring_beat",
                                      "org_token"};
  Json changes = Json::object();
  for (const char* key : kKeys) {
    const auto it = answer.is_object() ? answer.find(key) : answer.end();
    changes[key] = (answer.is_object() && it != answer.end()) ? *it : Json(nullptr);
  }
  return changes;
}

Error EquipmentReg() {
  LogNotice("Registrando equipamento");
  auto host = hostName();
  if (!host.ok()) return host.error();
  const ConfData conf = Read();
  const Json body{
      {"client_id", conf.ClientID}, {"name", *host}, {"token", conf.Token}, {"json", "true"}};
  LogEntry{.Level = kDebug,
           .Msg = "Dados enviados para registro do equipamento: ",
           .DebugData = FormatValue(WithoutSecrets(body))}
      .New();

  auto resp = http::Do({.method = "POST",
                        .url = fmt::format(webapi::kEquipmentReg, GetOmbrixURL()),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = EncodeCompact(body),
                        .max_body = kMaxServerAnswer});
  if (!resp.ok()) return resp.error();
  LogEntry{.Level = kDebug,
           .Msg = "Resposta do servidor para registro do equipamento: ",
           .DebugData = resp->Body,
           .HTTPResponse = resp.value()}
      .NewHTTP();

  if (resp->StatusCode != 200) return Error::New(fmt::format("{} - {}", resp->Status, resp->Body));
  auto answer = DecodeRegistration(resp->Body);
  if (!answer.ok()) {
    LogEntry{.Level = kError, .Error = answer.error(), .Msg = kDecodeError, .STDOut = true}.New();
    return {};
  }
  // A registration that could not be stored is tried again by the start-up loop.
  return Write(Json{{"uuid", answer->UUID}, {"id", answer->ID}});
}

void EquipmentGet(const EquipmentQueryParts& parts) {
  LogNotice("Obtendo informações do equipamento");
  if (!CheckEquipmentReg()) {
    Fatal({.Error = Error::New("Equipamento não registrado"), .Msg = "", .STDOut = true});
  }
  Json body = GetAuthString();
  body["agent_version"] = build::kAgentVersion;
  body["json"] = "true";
  LogEntry{.Level = kDebug,
           .Msg = "Dados de Autenticação: ",
           .DebugData = FormatValue(WithoutSecrets(body))}
      .New();

  auto resp = http::Do({.method = "POST",
                        .url = fmt::format(webapi::kEquipmentGet, GetOmbrixURL()),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = EncodeCompact(body),
                        .max_body = kMaxServerAnswer});
  LogEntry{.Level = kDebug, .Msg = "Informações do equipamento: ", .HTTPResponse = ResponseOf(resp)}
      .NewHTTP();
  if (LogEntry{.Level = kError, .Error = resp.error(), .Msg = "", .HTTPResponse = ResponseOf(resp)}
          .HasErrorPrint()) {
    return;
  }

  const std::string& text = resp->Body;
  LogEntry{.Level = kDebug, .Msg = "Resposta do servidor: ", .DebugData = text}.New();
  // The three bare words are compared with the whole body: "\"uninstall\"" is not one of them.
  if (text == "uninstall") {
    uninstall(std::nullopt);
    return;
  }
  if (text == "stop_service") {
    // At once and with success: no shutdown sequence, and a unit that restarts only on failure
    // leaves the agent stopped.
    std::fflush(stdout);
    _exit(0);
  }
  if (text == "updateInventory") {
    startInventory(parts.startInventory, false);
    return;
  }
  actionHandler(text, parts);
}

bool RegistrationLoop(std::chrono::milliseconds retry, const InventoryStarter& starter,
                      const std::function<bool(std::chrono::milliseconds)>& wait) {
  while (!CheckEquipmentReg()) {
    if (Error err = EquipmentReg(); !err.ok()) {
      LogEntry{.Level = kError,
               .Error = err,
               .Msg = "Ocorreu um erro ao tentar obter o id do equipamento: ",
               .STDOut = true}
          .New();
    }
    if (CheckEquipmentReg()) {
      startInventory(starter, true);
    } else if (wait) {
      if (wait(retry)) return false;
    } else {
      std::this_thread::sleep_for(retry);
    }
  }
  return true;
}

}  // namespace ombrix
