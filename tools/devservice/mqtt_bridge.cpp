#include "mqtt_bridge.h"

#include <mosquitto.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <vector>

#include "exchange.h"

namespace ombrix::devservice {

namespace {

// The agent subscribes to its command topic with QoS 1.
constexpr int kCommandQos = 1;
constexpr int kKeepAliveSeconds = 15;

std::vector<std::string> splitTopic(const std::string& topic) {
  std::vector<std::string> levels;
  size_t start = 0;
  while (true) {
    const size_t slash = topic.find('/', start);
    levels.push_back(topic.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return levels;
}

}  // namespace

bool IsEquipmentId(const std::string& text) {
  if (text.empty() || text.size() > 20) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string NowText() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[48];
  std::snprintf(out, sizeof out, "%.*s.%03dZ", static_cast<int>(n), text, static_cast<int>(ms));
  return out;
}

void MqttBridge::ClientDeleter::operator()(mosquitto* client) const {
  mosquitto_destroy(client);
}

MqttBridge::MqttBridge(BrokerSettings settings, std::function<void()> onChange)
    : settings_(std::move(settings)), onChange_(std::move(onChange)) {}

MqttBridge::~MqttBridge() {
  if (client_) {
    mosquitto_disconnect(client_.get());
    // Not forced: the thread leaves its loop, also from a reconnection pause, once disconnected.
    if (loopStarted_) mosquitto_loop_stop(client_.get(), false);
    client_.reset();
  }
  if (libraryStarted_) mosquitto_lib_cleanup();
}

std::optional<std::string> MqttBridge::Start() {
  mosquitto_lib_init();
  libraryStarted_ = true;
  client_.reset(mosquitto_new(nullptr, true, this));
  if (!client_) return "cannot create the MQTT client";
  mosquitto* client = client_.get();
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  if (!settings_.user.empty() &&
      mosquitto_username_pw_set(client, settings_.user.c_str(), settings_.password.c_str()) !=
          MOSQ_ERR_SUCCESS) {
    return "cannot set the broker credentials";
  }
  mosquitto_connect_callback_set(client, &MqttBridge::onConnect);
  mosquitto_disconnect_callback_set(client, &MqttBridge::onDisconnect);
  mosquitto_message_callback_set(client, &MqttBridge::onMessage);
  mosquitto_reconnect_delay_set(client, 1, 10, true);
  // A broker that is not up yet is no failure: the client's thread keeps trying.
  const int rc =
      mosquitto_connect_async(client, settings_.host.c_str(), settings_.port, kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO) {
    return std::string("cannot connect to the broker: ") + mosquitto_strerror(rc);
  }
  if (const int loop = mosquitto_loop_start(client); loop != MOSQ_ERR_SUCCESS) {
    return std::string("cannot start the MQTT client: ") + mosquitto_strerror(loop);
  }
  loopStarted_ = true;
  return std::nullopt;
}

std::optional<std::string> MqttBridge::SendCommand(const std::string& equipmentId,
                                                   const std::string& payload) {
  // The id becomes a topic level: "+", "#" or "/" would reach other equipments.
  if (!IsEquipmentId(equipmentId)) return "not an equipment id";
  if (!client_) return "no broker";
  const std::string topic = "equipment/" + equipmentId + "/command";
  const int rc =
      mosquitto_publish(client_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), kCommandQos, false);
  if (rc != MOSQ_ERR_SUCCESS) return std::string("not sent: ") + mosquitto_strerror(rc);
  return std::nullopt;
}

nlohmann::json MqttBridge::Snapshot() const {
  std::lock_guard lock(mutex_);
  return {{"address", settings_.host + ":" + std::to_string(settings_.port)},
          {"connected", connected_},
          {"presence", presence_},
          {"responses", responses_}};
}

void MqttBridge::Receive(const std::string& topic, const std::string& payload) {
  const auto levels = splitTopic(topic);
  if (levels.size() < 3 || levels[0] != "equipment" || !IsEquipmentId(levels[1])) return;
  const std::string& id = levels[1];
  const std::string now = NowText();
  {
    std::lock_guard lock(mutex_);
    if (levels.size() == 3 && levels[2] == "status") {
      const auto status = ParseJson(payload);
      nlohmann::json online = nullptr;  // an empty or unreadable presence says nothing
      if (status.is_object() && status.contains("online") && status["online"].is_boolean()) {
        online = status["online"];
      }
      auto& entry = presence_[id];
      // The last change is when online turned, not when the same state was reported again.
      if (!entry.is_object() || entry["online"] != online) entry["changed"] = now;
      entry["online"] = online;
      entry["received"] = now;
      PutBytes(entry, "payload", payload);
    } else if (levels.size() == 4 && levels[2] == "command" && levels[3] == "response") {
      const auto envelope = ParseJson(payload);
      const std::string action =
          envelope.is_object() && envelope.contains("action") && envelope["action"].is_string()
              ? envelope["action"].get<std::string>()
              : std::string();
      // An empty retained payload clears the topic; it is no reply.
      if (payload.empty()) return;
      nlohmann::json reply = {{"time", now}};
      if (envelope.is_object()) {
        reply["envelope"] = envelope;
      } else {
        PutBytes(reply, "payload", payload);
      }
      responses_[id][action] = std::move(reply);
    } else {
      return;
    }
  }
  if (onChange_) onChange_();
}

void MqttBridge::setConnected(bool connected) {
  {
    std::lock_guard lock(mutex_);
    connected_ = connected;
  }
  if (onChange_) onChange_();
}

void MqttBridge::onConnect(mosquitto* client, void* self, int rc) {
  auto* bridge = static_cast<MqttBridge*>(self);
  if (rc != 0) {
    std::cerr << "devservice: the broker refused the connection: " << mosquitto_connack_string(rc)
              << "\n";
    return;
  }
  // Retained presence and replies arrive at once for every equipment the broker knows.
  char statusTopic[] = "equipment/+/status";
  char responseTopic[] = "equipment/+/command/response";
  char* topics[] = {statusTopic, responseTopic};
  mosquitto_subscribe_multiple(client, nullptr, 2, topics, 1, 0, nullptr);
  bridge->setConnected(true);
}

void MqttBridge::onDisconnect(mosquitto*, void* self, int) {
  static_cast<MqttBridge*>(self)->setConnected(false);
}

void MqttBridge::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
  if (!message || !message->topic) return;
  std::string payload;
  if (message->payload && message->payloadlen > 0) {
    payload.assign(static_cast<const char*>(message->payload),
                   static_cast<size_t>(message->payloadlen));
  }
  try {
    static_cast<MqttBridge*>(self)->Receive(message->topic, payload);
  } catch (const std::exception& e) {
    // Nothing may escape into the C library's thread.
    std::cerr << "devservice: message on " << message->topic << " dropped: " << e.what() << "\n";
  }
}

}  // namespace ombrix::devservice
