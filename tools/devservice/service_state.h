// What the service knows: equipments, users, what the programs posted, and the answers that a
// test may preset. Safe to use from every connection's thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ombrix::devservice {

class ServiceState {
 public:
  ServiceState();

  // Hands out the next equipment id and a fresh UUID, or the preset one: {"id": N, "uuid": "..."}.
  nlohmann::json RegisterEquipment(const nlohmann::json& request);

  // The same user (equipment_uuid and user_name) keeps its id and UUID; a new one gets the next.
  nlohmann::json GetOrCreateUser(const nlohmann::json& request);

  // Stores the request as the user's info; false when no user has that user_id and user_uuid.
  bool UpdateUser(const nlohmann::json& request);

  // Keeps the latest value of each section member posted for the inventory type.
  void StoreInventory(const std::string& type, const nlohmann::json& body);

  // Appends to one of the stored lists: script_results, log_uploads, current_users,
  // remote_confirmations.
  void Append(std::string_view list, nlohmann::json entry);

  nlohmann::json EquipmentGetAnswer() const;
  nlohmann::json DependenciesAnswer() const;
  std::string MonitoringYaml() const;

  // Presets answers from {"equipment_get": text or object, "dependencies": object,
  // "monitoring_yml": text, "equipment_uuid": text or null}; returns an error text and changes
  // nothing on bad input. A preset equipment UUID lets a broker know an agent's login (its id and
  // UUID) before the agent registers.
  std::optional<std::string> Configure(const nlohmann::json& settings);

  // Back to a fresh service: nothing stored, default answers, numbering from 1.
  void Reset();

  nlohmann::json Snapshot() const;

 private:
  std::string newUuid();

  mutable std::mutex mutex_;
  nlohmann::json stored_;
  nlohmann::json answers_;
  uint64_t nextEquipmentId_ = 1;
  uint64_t nextUserId_ = 1;
  std::mt19937_64 random_;
};

}  // namespace ombrix::devservice
