#include "tools/dependency_check.h"

#include <fmt/format.h>

#include "files.h"
#include "http_client.h"
#include "json_text.h"
#include "log.h"
#include "server.h"
#include "tasks.h"
#include "tools/chat.h"
#include "tools/confirm_tool.h"
#include "tools/remote_access.h"
#include "web_api.h"

namespace ombrix::dependencies {
namespace {

bool isTrue(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Result<CheckAnswer> DecodeCheckAnswer(std::string_view body) {
  const std::optional<Json> parsed = ParseJSON(body);
  if (!parsed) return Error::New("json: a resposta não é um JSON válido");
  if (!parsed->is_object()) return Error::New("json: a resposta não é um objeto");
  return CheckAnswer{.vnc = isTrue(*parsed, "go_to_remote"),
                     .splashtop = isTrue(*parsed, "splashtop_remote_access")};
}

void Check(const inventory::ToolRunner& tools,
           const std::shared_ptr<chat::UpdateInfoCache>& chat_update_info) {
  Check(
      [](std::string name, std::function<void()> work) {
        if (!Go(std::move(name), std::move(work))) {
          LogError("Não foi possível iniciar uma tarefa da verificação de dependências");
        }
      },
      tools, chat_update_info);
}

void Check(const TaskStarter& start, const inventory::ToolRunner& tools,
           const std::shared_ptr<chat::UpdateInfoCache>& chat_update_info) {
  if (Error err = CreateDependenciesDir(); !err.ok()) {
    LogError("Erro criando a pasta de dependencias: ", err);
  }
  auto response = http::PostJSON(fmt::format(webapi::kCheckDependencies, GetOmbrixURL()),
                                 EncodeCompact(GetAuthString()));
  if (!response.ok()) {
    LogError("Erro ao verificar as dependencias que devem ser instaladas: ", response.error());
    return;
  }
  // The status is not looked at: an error object simply asks for nothing.
  auto answer = DecodeCheckAnswer(response->Body);
  if (!answer.ok()) {
    LogError("Erro ao decodificar resposta do servidor: ", answer.error());
    return;
  }
  const CheckAnswer wanted = answer.value();
  start("verificação do Splashtop",
        [wanted, tools] { splashtop::CheckInstallation(tools, wanted.splashtop, false); });
  start("verificação do VNC",
        [wanted, tools] { vnc::CheckInstallation(tools, wanted.vnc, false); });
  start("verificação do chat", [chat_update_info] { chat::CheckInstallation(*chat_update_info); });
  start("verificação do utilitário de confirmação", [] { CheckOmConfirmInstallation(); });
}

}  // namespace ombrix::dependencies
