// Equipment registration and the server-side settings sync.
//
// An installation starts with the customer's id, organization and credential in conf.json but
// without an equipment identity: registration asks the web server for one. Afterwards the
// broker session asks the web server for the equipment's information now and then; the answer
// is a bare action word or an action record that can push new settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "inventory/run_tool.h"
#include "json_text.h"
#include "result.h"
#include "tools/child_set.h"

namespace ombrix {

// The server answers are bounded: the real ones are a few hundred bytes, and anything near this
// size is a broken or hostile server, not a setting.
inline constexpr size_t kMaxServerAnswer = 1024 * 1024;

// The registration answer.
struct registrationResp {
  int64_t ID = 0;
  std::string UUID;
};

// The equipment query answer when it is not a bare word.
struct EquipmentGetAction {
  std::string Action;
  std::string Reason;
};

// Decoders of the two answers. A value must be a JSON object (or null, which leaves every
// field empty); a member of another type than its field is an error, an absent or null member
// leaves its field empty, unknown members are ignored.
Result<registrationResp> DecodeRegistration(std::string_view body);
Result<EquipmentGetAction> DecodeEquipmentGetAction(std::string_view body);

// The 12 settings the server may push, each the answer's value or null when absent.
Json SettingsChanges(const Json& answer);

// Asks the web server for an equipment identity and stores it. A 200 answer that cannot be
// decoded is logged and stores nothing; any other status is an error "<status> - <body>".
Error EquipmentReg();

// What starts an inventory cycle in a task of its own when an answer or the first
// registration asks for one: the inventory's own start in the agent; the unit tests of this
// module give one that only notes the request.
using InventoryStarter = std::function<void(bool force)>;

// What the answers of the equipment query act on besides the configuration.
struct EquipmentQueryParts {
  InventoryStarter startInventory;
  // Runs the programs of the remote-access tools' section, published again when the answer
  // has x11vnc installed or removed.
  inventory::ToolRunner tools;
  // The monitoring collectors this agent started, which a new configuration restarts or stops.
  std::shared_ptr<ChildSet> collectors;
};

// Asks the web server for the equipment's information and acts on the answer. Ends the process
// when the equipment is not registered (CRITICAL), and on "stop_service" (status 0).
void EquipmentGet(const EquipmentQueryParts& parts);

// The start-up registration loop: registers the equipment until conf.json holds an identity
// (then asks startInventory for a forced cycle), waiting `retry` after every attempt that leaves
// it unregistered. `wait` does that waiting and
// returns true when the agent is asked to stop meanwhile; the loop then ends at once and returns
// false. Without one the loop only sleeps.
bool RegistrationLoop(std::chrono::milliseconds retry, const InventoryStarter& startInventory,
                      const std::function<bool(std::chrono::milliseconds)>& wait = {});

}  // namespace ombrix
