// The agent's broker session as the service runs it: which recurring jobs its scheduler runs,
// what starts after every connection, and where command messages go.
#pragma once

#include <memory>
#include <string>

#include "actions/scripts/script_run.h"
#include "commands/dispatcher.h"
#include "inventory/sources.h"
#include "session/broker_session.h"
#include "session/registration.h"
#include "tools/chat_update_info.h"
#include "tools/child_set.h"

namespace ombrix {

// "@every 6h", or "@every 2m" in a development build.
std::string EquipmentQuerySchedule();

// The agent's long-lived objects that the session's jobs and commands use. The composition root
// (AgentParts) holds the agent's own and never destroys them; a test builds its own. The jobs
// and the tasks they start share those held by shared_ptr.
struct SessionParts {
  // The script runs and the durable queue of their results.
  AgentScripts scripts;
  // The inventory's start-up snapshots and the runner of its outside programs: taken by the
  // start-up sequence before the session is built.
  std::shared_ptr<const inventory::Sources> inventory;
  // Keeps the chat's update information a few minutes.
  std::shared_ptr<chat::UpdateInfoCache> chatUpdateInfo = std::make_shared<chat::UpdateInfoCache>();
  // The x11vnc sessions this agent started.
  std::shared_ptr<ChildSet> vncSessions = std::make_shared<ChildSet>();
  // The monitoring collectors this agent started.
  std::shared_ptr<ChildSet> collectors = std::make_shared<ChildSet>();
  // The chats this agent started.
  std::shared_ptr<ChildSet> chats = std::make_shared<ChildSet>();

  // The dispatcher's context over these parts.
  CommandContext Commands(BrokerClient& publisher, decltype(CommandContext::survey) survey);
  // What the equipment query acts on: cycles of this inventory, started as tasks of their own,
  // its runner and the monitoring collectors.
  EquipmentQueryParts EquipmentQuery() const;
};

// The options of the agent's session (its commands are wired by AgentSession): its jobs run
// over parts.
BrokerSessionOptions AgentSessionOptions(const SessionParts& parts);

// The broker session with the dispatcher of its commands: the session hands every command
// message to the dispatcher, the dispatcher answers through the session.
class AgentSession {
 public:
  // options.onCommand is replaced by the dispatcher; survey reaches the trays; the commands run
  // over parts, which outlive the session.
  AgentSession(BrokerSessionOptions options, decltype(CommandContext::survey) survey,
               SessionParts& parts);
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
