// The web server's answer to the equipment query, and the settings it pushes into conf.json: the
// merge that the agent writes must read back as a configuration with every key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "conf.h"
#include "fuzz_support.h"
#include "json_text.h"
#include "session/registration.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  const auto body = fuzz::Text(data, size);
  if (auto action = DecodeEquipmentGetAction(body); action.ok()) (void)action->Action.size();

  // The settings sync reads the answer within the same depth as the decoder.
  auto answer = ReadJSON(body, {.MaxDepth = 64});
  if (!answer.ok() || !answer->is_object()) return 0;
  const Json changes = SettingsChanges(*answer);
  // As Write merges: the current record, then the changes over it.
  ConfData current;
  current.ID = 17;
  current.UUID = "abc";
  current.Token = "segredo";
  Json merged = current.ToJSON();
  for (const auto& [key, value] : changes.items()) merged[key] = value;
  (void)FormatValue(WithoutSecrets(merged));
  (void)FormatValue(answer->value("yaml_config_version", Json(nullptr)));

  const auto file = ParseJSON(EncodeLines(merged));
  fuzz::Check(file.has_value() && file->is_object(), "conf.json would not read back");
  const ConfData read = ConfData::FromJSON(*file);
  fuzz::Check(read.ID == 17 && read.UUID == "abc" && read.Token == "segredo",
              "the identity was lost in the merge");
  // A pushed text setting is the one read back.
  const std::pair<const char*, const std::string*> texts[] = {
      {"host", &read.Host},          {"broker_host", &read.BrokerHost},
      {"icon_url", &read.IconURL},   {"whitelabel_url", &read.WhitelabelURL},
      {"org_token", &read.OrgToken}, {"shortcut_name", &read.ShortcutName}};
  for (const auto& [key, field] : texts) {
    const Json& pushed = changes[key];
    fuzz::Check(!pushed.is_string() || pushed.get<std::string>() == *field,
                "a pushed setting reads back otherwise");
  }
  return 0;
}
