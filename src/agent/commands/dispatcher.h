// The single entry point of the dashboard's commands: decodes each message of the command
// topic, routes it by its exact action name, runs the route's work as a task it tracks and
// answers through "web" replies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "actions/scripts/script_run.h"
#include "command_msg.h"
#include "inventory/sources.h"
#include "liveness.h"
#include "result.h"
#include "session/broker_session.h"
#include "tools/chat_update_info.h"
#include "tools/child_set.h"

namespace ombrix {

// What the routes may use. The objects named by reference outlive the dispatcher that holds
// them; those held by shared_ptr are shared by it and by the tasks the routes start.
struct CommandContext {
  // Where the replies go.
  BrokerClient& publisher;
  // Sends a survey to the trays (see Surveyor::Send); errors are logged by it.
  std::function<Result<std::string>(const std::string& text, bool wait)> survey;
  // Runs and cancels the scripts.
  ScriptActions& scripts;
  // The inventory's start-up snapshots and the runner of its outside programs.
  std::shared_ptr<const inventory::Sources> inventory;
  // Keeps the chat's update information a few minutes.
  std::shared_ptr<chat::UpdateInfoCache> chatUpdateInfo;
  // The x11vnc sessions this agent started.
  std::shared_ptr<ChildSet> vncSessions;
  // The chats this agent started for the person at the screen.
  std::shared_ptr<ChildSet> chats = std::make_shared<ChildSet>();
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

// At most 32 commands run at once. A script keeps its place for its whole limit (two hours by
// default), so the cap leaves room for many long scripts with the quick commands beside them,
// while a broker that floods the topic cannot make the agent start a thread per message: each
// running command is one thread (two while a script's child runs, with its output collector).
inline constexpr int kMaxRunningCommands = 32;
// Behind them wait at most 1000 commands, in arrival order: a burst from the dashboard (a bulk
// action, a backlog the broker delivers after a reconnection) is kept whole, while a flood is
// cut off after a few hundred kilobytes of typical records.
inline constexpr size_t kMaxQueuedCommands = 1000;
// The waiting commands' payloads are bounded as well: a script's body may be large.
inline constexpr size_t kMaxQueuedCommandBytes = 32 * 1024 * 1024;
// Dropped commands are reported once per interval, with their count, so that a flood cannot
// flood the log as well.
inline constexpr std::chrono::seconds kDroppedCommandsLogInterval{60};

struct DispatcherLimits {
  int running = kMaxRunningCommands;
  size_t queued = kMaxQueuedCommands;
  size_t queuedBytes = kMaxQueuedCommandBytes;
  std::chrono::milliseconds dropLogInterval = kDroppedCommandsLogInterval;
};

class Dispatcher {
 public:
  explicit Dispatcher(CommandContext context, DispatcherLimits limits = {});
  // Stops and waits for the running tasks.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The message handler of "equipment/%s/command". Messages are handled one at a time in
  // arrival order; each route's work runs as a task so the next message is delivered at once.
  void Handle(const BrokerMessage& message);

  // Runs a command's work within the limits: at once when fewer than the cap run, else after
  // the commands queued before it. False when it was dropped: the queue is full, the dispatcher
  // stops, or no thread could be started and none runs that could take it later. `bytes` is
  // what the work holds (its payload), counted against the queue's byte bound while it waits.
  bool Submit(const std::string& name, RouteWork work, size_t bytes = 0);

  // Refuses new commands, drops those still waiting and waits for the running ones, each
  // bounded by its own work (script limits, survey time, HTTP and publication timeouts).
  // Called before the publisher goes.
  void Stop();

  // Lets the watchdog see the dispatcher take work: it shows life while it has room for another
  // command or finishes one. Before the first command.
  void Watch(Liveness& liveness);

  // Commands running now.
  int Running() const;
  // Commands waiting for a place.
  size_t Queued() const;
  // Commands dropped since the start.
  uint64_t Dropped() const;

 private:
  struct Pending {
    std::string name;
    RouteWork work;
    size_t bytes = 0;
  };
  // A worker thread: runs `first`, then what waits in the queue, and ends when it is empty.
  void work(Pending first);
  void run(Pending& command);
  // Counts a drop; logs the drops not yet reported when the interval has passed (or `force`).
  // Called with mu_ held.
  void noteDrops(uint64_t more, bool force);

  const CommandContext context_;
  const DispatcherLimits limits_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int workers_ = 0;  // threads alive, each running one command; never above the cap
  std::deque<Pending> queue_;
  size_t queuedBytes_ = 0;
  uint64_t dropped_ = 0;
  uint64_t unreported_ = 0;
  std::chrono::steady_clock::time_point nextDropReport_{};
  Heartbeat heartbeat_;
};

// Publishes a "web" reply (retained, QoS 2) on the equipment's response topic and waits for it.
void webResponse(BrokerClient& client, const std::string& action, const std::string& param);

// The reply envelope: action, param, type "web" and the identity strings; nothing else set.
CommandMSG ReplyEnvelope(const BrokerIdentity& identity, const std::string& action,
                         const std::string& param);

// "equipment/<id>/command/response".
std::string ResponseTopic(const std::string& equipment_id);

}  // namespace ombrix
