// The single entry point of the dashboard's commands: decodes each message of the command
// topic, routes it by its exact action name, runs the route's work as a task it tracks and
// answers through "web" replies.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "command_msg.h"
#include "result.h"
#include "session/broker_session.h"

namespace ombrix {

// What the routes may use. The objects named here outlive the dispatcher that holds them.
struct CommandContext {
  // Where the replies go.
  BrokerClient& publisher;
  // Sends a survey to the trays (see Surveyor::Send); errors are logged by it.
  std::function<Result<std::string>(const std::string& text, bool wait)> survey;
};

// A route's answer to the dashboard: published as a "web" reply.
struct Reply {
  std::string action;
  std::string param;
};

// The work of one command, run as a task of its own; it returns its reply or none.
using RouteWork = std::function<std::optional<Reply>()>;

// A route receives the context, the decoded command and the payload as received. It runs in the
// handler, so it only takes what must show the state when the command arrived (the listings) and
// returns the work to run; an empty work means the command asks for nothing.
using Route = std::function<RouteWork(const CommandContext& context, const CommandMSG& command,
                                      const std::string& payload)>;

// The command table, by exact action name.
const std::map<std::string, Route>& Routes();

class Dispatcher {
 public:
  explicit Dispatcher(CommandContext context);
  // Stops and waits for the running tasks.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The message handler of "equipment/%s/command". Messages are handled one at a time in
  // arrival order; each route's work runs as a task so the next message is delivered at once.
  void Handle(const BrokerMessage& message);

  // Refuses new commands and waits for the running tasks, each bounded by its own work (script
  // limits, survey time, HTTP and publication timeouts). Called before the publisher goes.
  void Stop();

  // Tasks started and not yet ended.
  int Running() const;

 private:
  // Starts work as a tracked task; false when stopping or no thread could be had.
  bool start(const std::string& name, RouteWork work);

  const CommandContext context_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int running_ = 0;
};

// Publishes a "web" reply (retained, QoS 2) on the equipment's response topic and waits for it.
void webResponse(BrokerClient& client, const std::string& action, const std::string& param);

// The reply envelope: action, param, type "web" and the identity strings; nothing else set.
CommandMSG ReplyEnvelope(const BrokerIdentity& identity, const std::string& action,
                         const std::string& param);

// "equipment/<id>/command/response".
std::string ResponseTopic(const std::string& equipment_id);

}  // namespace ombrix
