// The agent's broker session as the service runs it: which recurring jobs its scheduler runs,
// what starts after every connection, and where command messages go.
#pragma once

#include <memory>
#include <string>

#include "commands/dispatcher.h"
#include "session/broker_session.h"
#include "session/registration.h"

namespace ombrix {

// "@every 6h", or "@every 2m" in a development build.
std::string EquipmentQuerySchedule();

// The options of the agent's session (its commands are wired by AgentSession); the equipment
// query starts inventories through startInventory.
BrokerSessionOptions AgentSessionOptions(InventoryStarter startInventory);

// The broker session with the dispatcher of its commands: the session hands every command
// message to the dispatcher, the dispatcher answers through the session.
class AgentSession {
 public:
  // options.onCommand is replaced by the dispatcher; survey reaches the trays.
  AgentSession(BrokerSessionOptions options, decltype(CommandContext::survey) survey);
  // The dispatcher's tasks end before the session that publishes their replies.
  ~AgentSession();
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  BrokerSession& Session() { return *session_; }
  Dispatcher& Commands() { return *dispatcher_; }

 private:
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<BrokerSession> session_;
};

}  // namespace ombrix
