#include "inventory/publish.h"

#include <fmt/format.h>

#include "conf.h"
#include "files.h"
#include "http_client.h"
#include "inventory/change_detection.h"
#include "log.h"
#include "server.h"
#include "web_api.h"

namespace ombrix::inventory {
namespace {

// Sections carry texts of the machine (mount points, DMI strings, interface and model names)
// that need not be UTF-8; the JSON that is stored, compared and sent must be.
Json validText(const Json& v) {
  if (v.is_string()) return ValidUTF8(v.get_ref<const std::string&>());
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& item : v) a.push_back(validText(item));
    return a;
  }
  if (v.is_object()) {
    Json o = Json::object();
    for (const auto& [k, item] : v.items()) o[ValidUTF8(k)] = validText(item);
    return o;
  }
  return v;
}

}  // namespace

Error PublishInventory(const std::string& type, const Json& section) {
  const std::string url = fmt::format(webapi::kInventoryUpdate, GetOmbrixURL(), type);
  if (!CheckEquipmentReg() || type.empty()) {
    return Error::New("Tipo de inventario ou registro do equipamento não encontrado");
  }
  Json body = GetAuthString();
  if (section.is_object()) {
    for (const auto& [k, v] : section.items()) body[k] = v;
  }
  auto resp = http::PostJSON(url, EncodeCompact(body));
  LogEntry{.Level = kDebug, .Msg = "Publicando inventário", .HTTPResponse = ResponseOf(resp)}
      .NewHTTP();
  const std::string failed =
      fmt::format("Ocorreu um erro ao tentar publicar o inventário de {}", type);
  if (!resp.ok()) {
    LogEntry{.Level = kError, .Error = resp.error(), .Msg = failed}.New();
    return resp.error();
  }
  if (resp->StatusCode != 200) {
    LogEntry{.Level = kError, .Msg = failed, .HTTPResponse = resp.value()}.NewHTTP();
    return Error::New(resp->Status);
  }
  return {};
}

void PublishSection(const std::string& type, const std::string& key, const Json& collected,
                    bool force, const std::string& debug_msg) {
  const Json section = validText(collected);
  if (!force && !ShouldUpdate(key, section)) return;
  if (!debug_msg.empty()) {
    LogEntry{.Level = kDebug, .Msg = debug_msg, .DebugData = FormatValue(section)}.New();
  }
  if (!PublishInventory(type, section).ok()) return;
  // A failed store only means the section goes again next time.
  [[maybe_unused]] Error stored = Update(key, section);
}

}  // namespace ombrix::inventory
