#include "service_state.h"

#include <cstdio>

namespace ombrix::devservice {

namespace {

// The members that every authenticated post carries; the rest of an inventory post is its
// section.
bool isAuthField(const std::string& key) {
  return key == "client_id" || key == "equipment_id" || key == "equipment_uuid" ||
         key == "org_id" || key == "name" || key == "token";
}

nlohmann::json freshStore() {
  return {
      {"equipments", nlohmann::json::array()},          {"users", nlohmann::json::array()},
      {"inventory", nlohmann::json::object()},          {"script_results", nlohmann::json::array()},
      {"log_uploads", nlohmann::json::array()},         {"current_users", nlohmann::json::array()},
      {"remote_confirmations", nlohmann::json::array()}};
}

nlohmann::json defaultAnswers() {
  // An unforced inventory run is the one equipment query answer that changes nothing on the
  // equipment: the others rewrite settings, stop or uninstall the agent.
  return {{"equipment_get", {{"action", "updateInventory"}}},
          {"dependencies", {{"go_to_remote", false}, {"splashtop_remote_access", false}}},
          {"monitoring_yml", "metricbeat.modules: []\n"},
          {"equipment_uuid", nullptr}};
}

nlohmann::json valueOr(const nlohmann::json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : nlohmann::json();
}

}  // namespace

ServiceState::ServiceState()
    : stored_(freshStore()), answers_(defaultAnswers()), random_(std::random_device{}()) {}

std::string ServiceState::newUuid() {
  const uint64_t high = (random_() & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
  const uint64_t low = (random_() & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                static_cast<unsigned>(low >> 48),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

nlohmann::json ServiceState::RegisterEquipment(const nlohmann::json& request) {
  std::lock_guard lock(mutex_);
  const auto& preset = answers_["equipment_uuid"];
  nlohmann::json answer = {{"id", nextEquipmentId_++},
                           {"uuid", preset.is_string() ? preset.get<std::string>() : newUuid()}};
  stored_["equipments"].push_back(
      {{"id", answer["id"]}, {"uuid", answer["uuid"]}, {"request", request}});
  return answer;
}

nlohmann::json ServiceState::GetOrCreateUser(const nlohmann::json& request) {
  std::lock_guard lock(mutex_);
  const auto equipment = valueOr(request, "equipment_uuid");
  const auto userName = valueOr(request, "user_name");
  for (const auto& user : stored_["users"]) {
    if (user["equipment_uuid"] == equipment && user["user_name"] == userName) {
      return {{"id", user["id"]}, {"uuid", user["uuid"]}};
    }
  }
  nlohmann::json user = {{"id", nextUserId_++},
                         {"uuid", newUuid()},
                         {"equipment_id", valueOr(request, "equipment_id")},
                         {"equipment_uuid", equipment},
                         {"user_name", userName},
                         {"info", nullptr}};
  stored_["users"].push_back(user);
  return {{"id", user["id"]}, {"uuid", user["uuid"]}};
}

bool ServiceState::UpdateUser(const nlohmann::json& request) {
  std::lock_guard lock(mutex_);
  for (auto& user : stored_["users"]) {
    if (user["id"] == valueOr(request, "user_id") &&
        user["uuid"] == valueOr(request, "user_uuid")) {
      user["info"] = request;
      return true;
    }
  }
  return false;
}

void ServiceState::StoreInventory(const std::string& type, const nlohmann::json& body) {
  std::lock_guard lock(mutex_);
  auto& sections = stored_["inventory"][type];
  if (!sections.is_object()) sections = nlohmann::json::object();
  for (const auto& item : body.items()) {
    if (!isAuthField(item.key())) sections[item.key()] = item.value();
  }
}

void ServiceState::Append(std::string_view list, nlohmann::json entry) {
  std::lock_guard lock(mutex_);
  stored_[std::string(list)].push_back(std::move(entry));
}

nlohmann::json ServiceState::EquipmentGetAnswer() const {
  std::lock_guard lock(mutex_);
  return answers_["equipment_get"];
}

nlohmann::json ServiceState::DependenciesAnswer() const {
  std::lock_guard lock(mutex_);
  return answers_["dependencies"];
}

std::string ServiceState::MonitoringYaml() const {
  std::lock_guard lock(mutex_);
  return answers_["monitoring_yml"].get<std::string>();
}

std::optional<std::string> ServiceState::Configure(const nlohmann::json& settings) {
  if (!settings.is_object()) return "settings are a JSON object";
  for (const auto& item : settings.items()) {
    const auto& key = item.key();
    const auto& value = item.value();
    if (key == "equipment_get") {
      if (!value.is_string() && !value.is_object()) return "equipment_get is a text or an object";
    } else if (key == "dependencies") {
      if (!value.is_object()) return "dependencies is an object";
    } else if (key == "monitoring_yml") {
      if (!value.is_string()) return "monitoring_yml is a text";
    } else if (key == "equipment_uuid") {
      if (!value.is_null() && (!value.is_string() || value.get<std::string>().empty())) {
        return "equipment_uuid is a text or null";
      }
    } else {
      return "unknown setting " + key;
    }
  }
  std::lock_guard lock(mutex_);
  answers_.update(settings);
  return std::nullopt;
}

void ServiceState::Reset() {
  std::lock_guard lock(mutex_);
  stored_ = freshStore();
  answers_ = defaultAnswers();
  nextEquipmentId_ = 1;
  nextUserId_ = 1;
}

nlohmann::json ServiceState::Snapshot() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = stored_;
  out["answers"] = answers_;
  return out;
}

}  // namespace ombrix::devservice
