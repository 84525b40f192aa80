#include "command_msg.h"

#include <cctype>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "json_text.h"

namespace ombrix {
namespace {

using FieldRef = std::variant<std::string CommandMSG::*, int32_t CommandMSG::*,
                              int64_t CommandMSG::*, bool CommandMSG::*>;

struct Field {
  const char* key;
  FieldRef ref;
};

// The keys in their wire order.
const Field kFields[] = {
    {"action", &CommandMSG::Action},
    {"content", &CommandMSG::Content},
    {"equipment_id", &CommandMSG::EquipmentID},
    {"equipment_uuid", &CommandMSG::EquipmentUUID},
    {"file_name", &CommandMSG::Filename},
    {"file_url", &CommandMSG::FileURL},
    {"_host", &CommandMSG::Host},
    {"_message", &CommandMSG::Message},
    {"name", &CommandMSG::Name},
    {"organization_id", &CommandMSG::OrganizationID},
    {"pid", &CommandMSG::PID},
    {"param", &CommandMSG::Param},
    {"rmm_session_pwd", &CommandMSG::RMMSessionPWD},
    {"_remote_action", &CommandMSG::RemoteAction},
    {"remote_socket", &CommandMSG::RemoteSocket},
    {"req_perm", &CommandMSG::ReqPerm},
    {"script_action_id", &CommandMSG::ScriptActionID},
    {"script_type", &CommandMSG::ScriptType},
    {"should_be_installed", &CommandMSG::ShouldBeInstalled},
    {"timeout", &CommandMSG::Timeout},
    {"type", &CommandMSG::Type},
    {"version", &CommandMSG::Version},
    {"_title", &CommandMSG::Title},
    {"_text", &CommandMSG::Text},
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const Json* lookup(const Json& object, const char* key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (const auto& [k, v] : object.items()) {
    if (equalFold(k, key)) return &v;
  }
  return nullptr;
}

Error typeError(const char* key, const Json& v, const char* want) {
  return Error::New(
      fmt::format("json: não é possível converter {} no campo CommandMSG.{} do tipo {}",
                  v.type_name(), key, want));
}

template <class Int>
Error decodeInt(const char* key, const Json& v, Int& out) {
  const char* name = sizeof(Int) == 4 ? "int32" : "int64";
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
        return typeError(key, v, name);
      out = static_cast<Int>(u);
      return {};
    }
    const int64_t s = v.get<int64_t>();
    if (s < std::numeric_limits<Int>::min() || s > std::numeric_limits<Int>::max())
      return typeError(key, v, name);
    out = static_cast<Int>(s);
    return {};
  }
  return typeError(key, v, name);
}

}  // namespace

DecodedCommand DecodeCommand(std::string_view text) {
  CommandMSG msg;
  const auto parsed = ParseJSON(text);
  if (!parsed) return {.msg = msg, .error = Error::New("caractere inválido no comando JSON")};
  if (!parsed->is_object()) {
    return {.msg = msg,
            .error = Error::New(fmt::format("json: não é possível converter {} em CommandMSG",
                                            parsed->type_name()))};
  }
  Error first;
  for (const auto& f : kFields) {
    const Json* v = lookup(*parsed, f.key);
    if (!v || v->is_null()) continue;  // absent or null: the zero value stays
    Error err = std::visit(
        [&](auto member) -> Error {
          using T = std::remove_cvref_t<decltype(msg.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (!v->is_string()) return typeError(f.key, *v, "string");
            msg.*member = v->get<std::string>();
            return {};
          } else if constexpr (std::is_same_v<T, bool>) {
            if (!v->is_boolean()) return typeError(f.key, *v, "bool");
            msg.*member = v->get<bool>();
            return {};
          } else {
            return decodeInt(f.key, *v, msg.*member);
          }
        },
        f.ref);
    if (!err.ok() && first.ok()) first = err;
  }
  return {.msg = msg, .error = first};
}

std::string EncodeCommand(const CommandMSG& msg) {
  std::string out = "{";
  bool firstField = true;
  for (const auto& f : kFields) {
    if (!firstField) out += ',';
    firstField = false;
    out += '"';
    out += f.key;
    out += "\":";
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(msg.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out += QuoteJSONString(msg.*member);
          } else if constexpr (std::is_same_v<T, bool>) {
            out += (msg.*member) ? "true" : "false";
          } else {
            out += std::to_string(msg.*member);
          }
        },
        f.ref);
  }
  return out + "}";
}

}  // namespace ombrix
