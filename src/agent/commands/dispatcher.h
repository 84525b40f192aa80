// The single entry point of the dashboard's commands: decodes each message of the command
// topic, routes it by its exact action name and answers through "web" replies.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "command_msg.h"
#include "session/broker_session.h"

namespace ombrix {

// The message handler of "equipment/%s/command".
void commandHandler(BrokerClient& client, const BrokerMessage& message);

// Publishes a "web" reply (retained, QoS 2) on the equipment's response topic and waits for it.
void webResponse(BrokerClient& client, const std::string& action, const std::string& param);

// The reply envelope: action, param, type "web" and the identity strings; nothing else set.
CommandMSG ReplyEnvelope(const BrokerIdentity& identity, const std::string& action,
                         const std::string& param);

// "equipment/<id>/command/response".
std::string ResponseTopic(const std::string& equipment_id);

// A route receives the client, the decoded command and the payload as received. It runs in the
// handler: routes start their own tasks for anything that takes time.
using Route = std::function<void(BrokerClient& client, const CommandMSG& command,
                                 const std::string& payload)>;

// The command table, by exact action name.
const std::map<std::string, Route>& Routes();

}  // namespace ombrix
