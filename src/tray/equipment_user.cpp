#include "equipment_user.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "conf.h"
#include "files.h"
#include "http_client.h"
#include "log.h"
#include "server.h"
#include "settings.h"
#include "web_api.h"

namespace ombrix::user {
namespace {

bool present(const Json& map, const char* key) {
  return map.contains(key) && !map[key].is_null();
}

// The body of both requests: the identity keys, the user's name and the text "true" in json.
Result<Json> requestBody() {
  auto name = CurrentUserName();
  if (!name.ok()) return name.error();
  Json body = GetAuthString();
  body["user_name"] = name.value();
  body["json"] = "true";
  return body;
}

// The token never reaches the log.
std::string loggable(const Json& body) {
  Json copy = body;
  copy.erase("token");
  return FormatValue(copy);
}

Result<HttpResponse> post(const char* address, const Json& body) {
  return http::PostJSON(fmt::format(fmt::runtime(address), GetOmbrixURL()), EncodeCompact(body));
}

void logAnswer(const HttpResponse& r) {
  LogEntry{.Level = kDebug,
           .Msg = "Resposta do servidor para registro do usuario do equipamento: " + r.Body,
           .HTTPResponse = r}
      .NewHTTP();
}

}  // namespace

Result<std::string> CurrentUserName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    if (rc != 0) return ErrnoError("user: lookup userid " + std::to_string(getuid()), rc);
    return Error::New(fmt::format("id de usuário {} desconhecido", getuid()));
  }
  return std::string(found->pw_name);
}

Result<RegistrationResp> DecodeRegistration(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed || !parsed->is_object()) {
    return Error::New("resposta do servidor não é um objeto JSON");
  }
  const Json& o = *parsed;
  if (!o.contains("id") || !o["id"].is_number_integer() || !o.contains("uuid") ||
      !o["uuid"].is_string() || o["uuid"].get<std::string>().empty()) {
    return Error::New("resposta do servidor sem id e uuid do usuário");
  }
  return RegistrationResp{.id = o["id"].get<int64_t>(), .uuid = o["uuid"].get<std::string>()};
}

Error Upsert() {
  if (DataPresent() && Update()) return {};
  return GetOrCreate();
}

Error GetOrCreate() {
  LogEntry{.Level = kNotice, .Msg = "Obtendo informações do usuario do equipamento"}.New();
  auto body = requestBody();
  if (!body.ok()) return body.error();
  LogDebug("Informações enviados para obter os dados do usuario do equipamento: " +
           loggable(body.value()));
  auto r = post(webapi::kUserGetOrCreate, body.value());
  if (!r.ok()) return r.error();
  logAnswer(r.value());
  if (r->StatusCode != 200) return Error::New(fmt::format("{} - {}", r->Status, r->Body));
  // An answer that does not carry the user is an error: storing id 0 and an empty uuid would
  // count as a registration and stop every later attempt.
  auto resp = DecodeRegistration(r->Body);
  if (!resp.ok()) return resp.error();
  WriteUserConf(Json{{"uuid", resp->uuid}, {"id", resp->id}});
  return {};
}

bool Update() {
  LogNotice("Atualizando informações do usuario do equipamento no servidor");
  if (!DataPresent()) {
    LogError("Dados do usuário não encontrados para solicitar uma atualização");
    return false;
  }
  auto body = requestBody();
  if (!body.ok()) {
    LogError("Erro obtendo o nome do usuario atual: ", body.error());
    return false;
  }
  const Json stored = ReadUserConf();
  body.value()["user_id"] = stored.value("id", Json());
  body.value()["user_uuid"] = stored.value("uuid", Json());
  LogDebug("Informações enviados para atualizar o usuario do equipamento: " +
           loggable(body.value()));
  auto r = post(webapi::kUserUpdateInfo, body.value());
  if (!r.ok()) {
    LogError("Ocorreu um erro na requisição: ", r.error());
    return false;
  }
  logAnswer(r.value());
  if (r->StatusCode != 200) {
    LogError("Ocorreu um erro ao tentar atualizar as informações do usuário: ",
             Error::New(r->Status));
    return false;
  }
  return true;
}

bool DataPresent() {
  const Json map = ReadUserConf();
  auto shown = [&](const char* key) {
    return present(map, key) ? FormatValue(map[key]) : std::string("<nil>");
  };
  LogDebug(fmt::format("Data Present: {} - {}", shown("id"), shown("uuid")));
  const bool both = present(map, "id") && present(map, "uuid");
  LogDebug(fmt::format("Data Present: {}", both));
  return both;
}

void WriteUserConf(const Json& changes) {
  const Paths& p = GetPaths();
  if (p.UserConfFile.empty()) {
    LogEntry{.Level = kError,
             .Error = Error::New("Caminho para o arquivo de configuração do usuário vazio"),
             .Msg = "",
             .STDOut = true}
        .New();
    return;
  }
  if (!DirExist(p.UserConfDir)) {
    if (Error err = MkdirAll(p.UserConfDir, 0755); !err.ok()) {
      LogError("Falha ao criar o diretorio de configuração do usuario: ", err);
    }
  }
  Json map = FileExist(p.UserConfFile) ? ReadUserConf() : Json::object();
  for (const auto& [k, v] : changes.items()) map[k] = v;
  LogDebug("Escrevendo arquivo de configuração do usuario: " + FormatValue(map));
  if (Error err = WriteJSONFile(map, p.UserConfFile, 0644); !err.ok()) {
    LogEntry{.Level = kError,
             .Error = err,
             .Msg = "Ocorreu um erro ao escrever o arquivo de configuração do usuario: ",
             .STDOut = true}
        .New();
  }
}

Json ReadUserConf() {
  auto r = ReadJSONFile(GetPaths().UserConfFile);
  if (!r.ok()) {
    LogEntry{.Level = kError,
             .Error = r.error(),
             .Msg = "Não foi possível ler o arquivo de configuração do usuario: ",
             .STDOut = true}
        .New();
    return Json::object();
  }
  return r.value();
}

}  // namespace ombrix::user
