// The agent's one MQTT session with the service's broker: presence on a retained status topic
// (turned offline by the broker through the last will), the commands of this equipment, the
// server's broadcast requests for a presence report, and the scheduler of the recurring
// server-side work, which runs only while the session is connected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "liveness.h"
#include "result.h"
#include "scheduler.h"
#include "session/random_delay.h"

namespace ombrix {

// The identity strings, formed once when the session starts.
struct BrokerIdentity {
  std::string EquipmentID;    // decimal text of id
  std::string EquipmentUUID;  // uuid
  std::string OrgID;          // decimal text of org_id
};

// A message that arrived on a subscribed topic.
struct BrokerMessage {
  std::string Topic;
  std::string Payload;
  int QoS = 0;
  bool Retained = false;
};

// What the command dispatcher needs from the broker client to answer.
class BrokerClient {
 public:
  virtual ~BrokerClient() = default;
  // Publishes payload on topic and waits until the publication completes or fails, or until the
  // session's publication limit has passed (an error then). Call it from
  // a task, never from the message handler itself: the handler's thread is the one that would
  // complete the publication, so there it returns an error instead of waiting for ever.
  virtual Error Publish(const std::string& topic, std::string_view payload, int qos,
                        bool retained) = 0;
  virtual const BrokerIdentity& Identity() const = 0;
};

// Receives the messages of "equipment/%s/command", one at a time in arrival order; a slow
// handler delays the following messages, so long work goes to tasks of its own.
using CommandHandler = std::function<void(BrokerClient& client, const BrokerMessage& message)>;

// The session's waits. Production values come from ForBuild; tests give short ones.
struct BrokerTimings {
  // Between failed attempts of the first connection.
  std::chrono::milliseconds firstConnectRetry{std::chrono::seconds(60)};
  // Before the work started after every connection: 2 to 29 minutes, drawn to the second. In
  // whole minutes, a fleet that reconnected together (its broker restarted) came back to the
  // web server in 28 bursts a minute apart instead of an even stream.
  DelayRange afterConnect{2 * 60, 29 * 60, std::chrono::seconds(1)};
  // Before a requested presence report: 10 to 599 seconds.
  DelayRange reportStatus{10, 599, std::chrono::seconds(1)};
  // Reconnection after a loss: the first wait, doubled after every failed attempt up to the cap.
  std::chrono::milliseconds reconnectMin{std::chrono::seconds(1)};
  std::chrono::milliseconds reconnectMax{std::chrono::hours(48)};
  // The longest wait for the broker's answer to one connection attempt (at most the 30 s
  // connect time limit); then the client is replaced by a fresh one.
  std::chrono::milliseconds connectWait{std::chrono::seconds(30)};
  // The keep-alive (whole seconds), and how long a ping may go without an answer before the
  // connection counts as lost.
  std::chrono::seconds keepAlive{15};  // at least 5 s
  std::chrono::milliseconds pingAnswer{std::chrono::seconds(10)};
  // The longest wait for the outcome of one publication (the broker's acknowledgement at QoS 1).
  std::chrono::milliseconds publishWait{std::chrono::seconds(30)};

  // A development or beta build waits seconds where a release waits minutes.
  static BrokerTimings ForBuild();
};

// A recurring job of the session scheduler.
struct SessionJob {
  std::string spec;  // cron specification or "@every <duration>"
  std::string name;
  std::function<void()> run;
};

// A job started, as a task of its own, after the random wait that follows every connection.
struct ConnectJob {
  std::string name;
  std::function<void()> run;
};

struct BrokerSessionOptions {
  BrokerTimings timings = BrokerTimings::ForBuild();
  std::vector<SessionJob> scheduled;
  std::vector<ConnectJob> afterConnect;
  // Empty: command messages are logged and dropped.
  CommandHandler onCommand;
  // Started as a task once the presence of each connection is published (no wait).
  std::function<void()> onOnline;
  // Seeds the random waits; production leaves the default.
  std::shared_ptr<RandomDelay> random = std::make_shared<RandomDelay>();
  // The watchdog's registry, which the connection's thread and the scheduler beat into; none
  // in tests that do not watch them.
  Liveness* liveness = nullptr;
};

// The presence payload: id, online and uuid_id, one member per line.
std::string StatusPayload(const std::string& equipment_id, const std::string& uuid, bool online);

class BrokerSession final : public BrokerClient {
 public:
  explicit BrokerSession(BrokerSessionOptions options);
  // Ends the session's own tasks and closes the connection (with a disconnect, so no last
  // will). The agent never destroys its session; tests do.
  ~BrokerSession() override;
  BrokerSession(const BrokerSession&) = delete;
  BrokerSession& operator=(const BrokerSession&) = delete;

  // Closes the connection for good with a disconnect, so the broker keeps the last will to
  // itself: before the agent hands over to a new instance of itself, which reports its own
  // presence. Nothing reconnects afterwards.
  void Disconnect();

  // Reads the identity and the broker address from conf.json, creates the client and returns
  // after the first successful connection, retrying without limit. From then on the client
  // reconnects by itself.
  void Run();

  Error Publish(const std::string& topic, std::string_view payload, int qos,
                bool retained) override;
  const BrokerIdentity& Identity() const override { return identity_; }

  bool Connected() const;
  bool SchedulerRunning() const { return scheduler_.Running(); }

 private:
  class TaskGroup;
  class Link;

  // Handlers of the connection's events, called on the connection's own thread.
  void connected();
  void onConnect(uint64_t generation);
  void onConnectionLost(const std::string& cause);
  void reportStatus();
  void imAlive();
  void onMessage(const BrokerMessage& message);

  // One connection attempt. Before the first success it tries MQTT 3.1.1 and, when that is not
  // accepted, at once 3.1; afterwards the version that succeeded first.
  Error connectOnce();
  Error attempt(int mqtt_version, int& code);
  void reconnectLoop();

  // Runs fn as a task of its own that the destructor waits for; false when it was not started
  // (the session ends, or no thread could be had).
  bool startTask(std::string name, std::function<void()> fn);

  BrokerSessionOptions options_;
  std::shared_ptr<TaskGroup> tasks_;
  BrokerIdentity identity_;
  std::string statusTopic_, commandTopic_;
  Scheduler scheduler_;
  // The connection and the thread that drives it; created with the session, started by Run.
  std::unique_ptr<Link> link_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  // Counts connections and losses: onConnect starts the scheduler only for the connection it
  // was called for, so a loss in between never leaves the scheduler running while offline.
  uint64_t generation_ = 0;
  int mqttVersion_ = 0;  // the version of the first success; 0 before it
  bool reconnecting_ = false;
  bool stopping_ = false;
  bool reportPending_ = false;  // a requested presence report waits for its delay
};

// The thread that runs the message handlers: Publish must not wait on it.
bool OnBrokerHandlerThread();

}  // namespace ombrix
