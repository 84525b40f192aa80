#include "session/broker_session.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include "build_config.h"
#include "conf.h"
#include "files.h"
#include "json_text.h"
#include "log.h"
#include "server.h"
#include "session/socket_tuning.h"
#include "tasks.h"

namespace ombrix {
namespace {

constexpr char kReportTopic[] = "equipment/report_status";
constexpr int kKeepAliveSeconds = 15;
constexpr int kConnectTimeoutSeconds = 30;

thread_local bool tlInHandler = false;

// Marks the client's handler thread while one of our handlers runs on it.
struct HandlerScope {
  HandlerScope() { tlInHandler = true; }
  ~HandlerScope() { tlInHandler = false; }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;
};

uint16_t portOf(const std::string& url) {
  const auto colon = url.rfind(':');
  unsigned port = 0;
  if (colon == std::string::npos) return 0;
  const char* first = url.data() + colon + 1;
  const char* last = url.data() + url.size();
  const auto [ptr, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || ptr != last || port > 65535) return 0;
  return static_cast<uint16_t>(port);
}

// The refusals of a CONNACK, by return code (MQTT 3.1.1, 3.2.2.3).
const char* connackText(int code) {
  switch (code) {
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "identifier rejected";
    case 3:
      return "server unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not authorized";
    default:
      return nullptr;
  }
}

}  // namespace

// The tasks a session starts: counted, so the destructor can wait for them, and woken early
// from their sleeps when the session ends. Shared with the scheduled jobs, which the scheduler
// may start a moment before it is stopped.
class BrokerSession::TaskGroup {
 public:
  bool Enter() {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ++count_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --count_;
    cv_.notify_all();
  }
  // Sleeps unless the group is stopping; false when it is.
  bool SleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return stopping_; });
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int count_ = 0;
};

bool OnBrokerHandlerThread() {
  return tlInHandler;
}

BrokerTimings BrokerTimings::ForBuild() {
  BrokerTimings t;
  if (ParseBool(build::kDev).value_or(false) || ParseBool(build::kBeta).value_or(false)) {
    t.afterConnect.unit = std::chrono::seconds(1);
    t.reportStatus.max = 59;
  }
  return t;
}

std::string StatusPayload(const std::string& equipment_id, const std::string& uuid, bool online) {
  return EncodeLines(Json{{"id", equipment_id}, {"online", online}, {"uuid_id", uuid}});
}

BrokerSession::BrokerSession(BrokerSessionOptions options)
    : options_(std::move(options)), tasks_(std::make_shared<TaskGroup>()) {
  if (!options_.random) options_.random = std::make_shared<RandomDelay>();
}

BrokerSession::~BrokerSession() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  tasks_->Stop();
  scheduler_.Stop();
  if (auto c = client()) {
    try {
      c->disconnect()->wait_for(std::chrono::seconds(10));
    } catch (const mqtt::exception&) {
      // Not connected: nothing to close.
    }
  }
  tasks_->Wait();
  // Destroyed outside the lock: a handler may be waiting for it inside the library.
  std::shared_ptr<mqtt::async_client> last;
  std::lock_guard lock(clientMu_);
  last.swap(client_);
}

bool BrokerSession::startTask(std::string name, std::function<void()> fn) {
  if (!tasks_->Enter()) return false;
  const bool started = Go(std::move(name), [group = tasks_, fn = std::move(fn)] {
    struct Leave {
      TaskGroup& g;
      ~Leave() { g.Leave(); }
    } leave{*group};
    fn();
  });
  // Go has logged it; the task never ran, so it never leaves by itself.
  if (!started) tasks_->Leave();
  return started;
}

bool BrokerSession::Connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

std::shared_ptr<mqtt::async_client> BrokerSession::client() const {
  std::lock_guard lock(clientMu_);
  return client_;
}

bool BrokerSession::isCurrent(const mqtt::async_client* client) const {
  std::lock_guard lock(clientMu_);
  return client_.get() == client;
}

Error BrokerSession::createClient() {
  std::shared_ptr<mqtt::async_client> c;
  try {
    // No persistence: with a clean session nothing of it outlives the process anyway.
    c = std::make_shared<mqtt::async_client>(brokerURL_, "", nullptr);
  } catch (const mqtt::exception& e) {
    return Error::New(e.what());
  }
  const mqtt::async_client* self = c.get();
  // Nothing thrown in a handler may reach the library's thread: each body runs guarded.
  c->set_connected_handler(
      [this, self](const std::string&) { RunGuarded("conexão MQTT", [&] { connected(self); }); });
  c->set_connection_lost_handler([this, self](const std::string& cause) {
    RunGuarded("conexão MQTT perdida", [&] { onConnectionLost(self, cause); });
  });
  c->set_message_callback([this, self](mqtt::const_message_ptr m) {
    RunGuarded("mensagem MQTT", [&] {
      if (!m || !isCurrent(self)) return;
      onMessage({.Topic = m->get_topic(),
                 .Payload = m->get_payload_str(),
                 .QoS = m->get_qos(),
                 .Retained = m->is_retained()});
    });
  });
  std::lock_guard lock(clientMu_);
  client_.swap(c);  // c, declared before the lock, takes any previous client out of it
  return {};
}

void BrokerSession::Run() {
  const ConfData conf = Read();
  identity_ = {std::to_string(conf.ID), conf.UUID, std::to_string(conf.OrgID)};
  statusTopic_ = fmt::format("equipment/{}/status", identity_.EquipmentID);
  commandTopic_ = fmt::format("equipment/{}/command", identity_.EquipmentID);

  for (const SessionJob& job : options_.scheduled) {
    auto run = [group = tasks_, fn = job.run] {
      if (!group->Enter()) return;
      struct Leave {
        TaskGroup& g;
        ~Leave() { g.Leave(); }
      } leave{*group};
      fn();
    };
    if (Error err = scheduler_.AddFunc(job.spec, job.name, run)) {
      LogEntry{.Level = kError, .Error = err, .Msg = "Erro ao agendar tarefa " + job.name + ": "}
          .New();
    }
  }

  // Read once: new broker settings take effect at the next start of the agent.
  brokerURL_ = GetBrokerURL();
  brokerPort_ = portOf(brokerURL_);

  connectOptions_ = std::make_unique<mqtt::connect_options>();
  mqtt::connect_options& o = *connectOptions_;
  o.set_clean_session(true);
  o.set_keep_alive_interval(kKeepAliveSeconds);
  o.set_connect_timeout(kConnectTimeoutSeconds);
  o.set_user_name(identity_.EquipmentID);
  o.set_password(identity_.EquipmentUUID);
  // Reconnection is ours (reconnectLoop): the library's own would also retry a first
  // connection that failed, and would try 3.1.1 anew at every attempt.
  o.set_automatic_reconnect(false);
  o.set_will(mqtt::will_options(
      statusTopic_, StatusPayload(identity_.EquipmentID, identity_.EquipmentUUID, false), 1, true));
  if (brokerURL_.starts_with("ssl://")) {
    mqtt::ssl_options ssl;
    // The system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR honoured) and the host name.
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);
    ssl.set_error_handler([this](const std::string& text) {
      RunGuarded("erro TLS", [&] {
        std::lock_guard lock(mu_);
        tlsError_ = text;
      });
    });
    o.set_ssl(std::move(ssl));
  }

  for (;;) {
    auto c = client();
    if (c && c->is_connected()) return;
    Error err = connectOnce();
    if (!err) return;
    LogEntry{.Level = kError,
             .Error = err,
             .Msg = "Erro ao estabelecer conexão com o servidor: ",
             .STDOut = true}
        .New();
    if (!tasks_->SleepFor(options_.timings.firstConnectRetry)) return;
  }
}

Error BrokerSession::attempt(int mqtt_version, int& code) {
  code = 0;
  auto c = client();
  if (!c) {
    if (Error err = createClient()) return err;
    c = client();
  }
  mqtt::connect_options o = *connectOptions_;
  o.set_mqtt_version(mqtt_version);
  {
    std::lock_guard lock(mu_);
    tlsError_.clear();
  }
  try {
    if (c->connect(o)->wait_for(options_.timings.connectWait)) return {};
    // The library lost track of the attempt. Unless its success was reported a moment ago,
    // the client goes; the next attempt starts with a fresh one.
    std::shared_ptr<mqtt::async_client> stale;
    {
      std::lock_guard client_lock(clientMu_);
      std::lock_guard lock(mu_);
      if (connected_ && client_ == c) return {};
      if (client_ == c) stale = std::move(client_);
    }
    const std::string text = fmt::format("a tentativa de conexão não terminou em {} ms",
                                         options_.timings.connectWait.count());
    LogEntry{.Level = kWarning, .Msg = "Cliente MQTT substituído: " + text}.New();
    code = -1;
    return Error::New(text);
  } catch (const mqtt::exception& e) {
    code = e.get_return_code();
    std::string text = e.what();
    if (const char* refusal = connackText(code))
      text += fmt::format(" (connection refused: {})", refusal);
    std::lock_guard lock(mu_);
    if (!tlsError_.empty()) text += fmt::format(" ({})", Trim(tlsError_));
    return Error::New(text);
  }
}

Error BrokerSession::connectOnce() {
  int version = 0;
  {
    std::lock_guard lock(mu_);
    version = mqttVersion_;
  }
  int code = 0;
  if (version != 0) return attempt(version, code);

  Error err = attempt(MQTTVERSION_3_1_1, code);
  // A server that answered with another refusal speaks 3.1.1 and meant it; anything else may
  // be an older server that does not know the 3.1.1 protocol name.
  if (err && (code == 1 || code <= 0)) {
    Error older = attempt(MQTTVERSION_3_1, code);
    if (!older) {
      version = MQTTVERSION_3_1;
      err = Error();
    } else if (code == 1) {
      err = older;
    }
  } else if (!err) {
    version = MQTTVERSION_3_1_1;
  }
  if (!err) {
    std::lock_guard lock(mu_);
    mqttVersion_ = version;
  }
  return err;
}

void BrokerSession::connected(const mqtt::async_client* from) {
  // The library sends its next packets (subscriptions, presence) only after this handler.
  if (brokerPort_ != 0) SetNoDelayForPeerPort(brokerPort_);
  uint64_t generation = 0;
  {
    // Checked and recorded under the client lock, so a replacement never falls in between.
    std::lock_guard client_lock(clientMu_);
    if (client_.get() != from) return;
    std::lock_guard lock(mu_);
    connected_ = true;
    generation = ++generation_;
    cv_.notify_all();
  }
  // onConnect waits for the presence publication, which this very thread completes.
  startTask("conexão com o servidor", [this, generation] { onConnect(generation); });
}

void BrokerSession::onConnect(uint64_t generation) {
  LogEntry{.Level = kNotice, .Msg = "Conexão estabelecida com o servidor"}.New();
  // With a clean session the broker forgets subscriptions with the connection: both are made
  // again at every connection. Neither is waited for.
  try {
    if (auto c = client()) {
      c->subscribe(commandTopic_, 1);
      c->subscribe(kReportTopic, 1);
    }
  } catch (const mqtt::exception& e) {
    LogEntry{.Level = kDebug, .Msg = "Erro ao assinar os tópicos: ", .DebugData = e.what()}.New();
  }
  imAlive();

  startTask("após conexão", [this] {
    if (!tasks_->SleepFor(options_.random->Draw(options_.timings.afterConnect))) return;
    for (const ConnectJob& job : options_.afterConnect) startTask(job.name, job.run);
  });

  std::lock_guard lock(mu_);
  if (generation == generation_ && connected_ && !stopping_) scheduler_.Start();
}

void BrokerSession::imAlive() {
  const std::string payload = StatusPayload(identity_.EquipmentID, identity_.EquipmentUUID, true);
  try {
    if (auto c = client()) {
      c->publish(statusTopic_, payload.data(), payload.size(), 1, true)
          ->wait_for(options_.timings.publishWait);
    }
  } catch (const mqtt::exception&) {
    // The outcome is not acted on: the next connection publishes presence again.
  }
}

void BrokerSession::reportStatus() {
  // One delayed report at a time: requests that arrive while one waits are answered by it, so
  // a flood of requests never holds more than one task. The handler itself returns at once.
  {
    std::lock_guard lock(mu_);
    if (reportPending_) return;
    reportPending_ = true;
  }
  const bool started = startTask("aviso de presença", [this] {
    const bool due = tasks_->SleepFor(options_.random->Draw(options_.timings.reportStatus));
    {
      // A request from now on asks for a report after this one.
      std::lock_guard lock(mu_);
      reportPending_ = false;
    }
    if (!due) return;
    LogEntry{.Level = kDebug, .Msg = "Avisando ao sistema que estou online"}.New();
    imAlive();
  });
  if (!started) {
    std::lock_guard lock(mu_);
    reportPending_ = false;
  }
}

void BrokerSession::onMessage(const BrokerMessage& message) {
  HandlerScope scope;
  if (message.Topic == commandTopic_) {
    if (options_.onCommand) {
      RunGuarded("comando", [&] { options_.onCommand(*this, message); });
    } else {
      LogEntry{
          .Level = kDebug, .Msg = "Comando recebido e descartado: ", .DebugData = message.Payload}
          .New();
    }
  } else if (message.Topic == kReportTopic) {
    reportStatus();
  }
  // Nothing else is subscribed; any other topic is dropped.
}

void BrokerSession::onConnectionLost(const mqtt::async_client* from, const std::string& cause) {
  if (!isCurrent(from)) return;
  LogEntry{
      .Level = kNotice,
      .Msg = fmt::format("Desconectado do servidor: {}", cause.empty() ? "conexão perdida" : cause)}
      .New();
  bool start_reconnect = false;
  {
    std::lock_guard lock(mu_);
    connected_ = false;
    ++generation_;
    // A job that is already running goes on.
    scheduler_.Stop();
    if (!reconnecting_ && !stopping_) reconnecting_ = start_reconnect = true;
  }
  if (start_reconnect) startTask("reconexão", [this] { reconnectLoop(); });
}

void BrokerSession::reconnectLoop() {
  auto delay = options_.timings.reconnectMin;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Woken early when a connection is reported; after a successful attempt that happens
    // within moments, and a loss right after it finds this loop still running.
    cv_.wait_for(lock, delay, [&] { return stopping_ || connected_; });
    if (stopping_ || connected_) break;
    lock.unlock();
    const auto c = client();
    const bool ok = c && c->is_connected() ? true : !connectOnce();
    lock.lock();
    delay = ok ? options_.timings.reconnectMin : std::min(delay * 2, options_.timings.reconnectMax);
  }
  reconnecting_ = false;
}

Error BrokerSession::Publish(const std::string& topic, std::string_view payload, int qos,
                             bool retained) {
  if (OnBrokerHandlerThread()) {
    return Error::New("publicação no tratador de mensagens do cliente MQTT: use uma tarefa");
  }
  const auto c = client();
  if (!c) return Error::New("cliente MQTT ainda não criado");
  try {
    // A lost connection normally fails the publication; the limit covers the case where the
    // library never reports the outcome, so no task waits for ever.
    if (c->publish(topic, payload.data(), payload.size(), qos, retained)
            ->wait_for(options_.timings.publishWait)) {
      return {};
    }
    return Error::New(
        fmt::format("a publicação não terminou em {} ms", options_.timings.publishWait.count()));
  } catch (const mqtt::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace ombrix
