// The broker side of the development service: follows the presence and the command replies of
// every equipment and publishes commands, as the service's own servers do. libmosquitto runs
// the connection on a thread of its own and reconnects by itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct mosquitto;
struct mosquitto_message;

namespace ombrix::devservice {

struct BrokerSettings {
  std::string host;
  int port = 1883;
  std::string user;      // empty: anonymous
  std::string password;  // read from a file, never from the command line
};

class MqttBridge {
 public:
  // onChange is called from the client's thread after every presence or reply that arrives and
  // after every change of the connection.
  MqttBridge(BrokerSettings settings, std::function<void()> onChange);
  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;
  ~MqttBridge();

  // Creates the client and starts its thread; the first connection is made there, so a broker
  // that comes up later is still found. An error text when the client cannot be created.
  std::optional<std::string> Start();

  // Publishes the command on "equipment/ID/command" with the QoS the agent subscribes with.
  // An error text when the id is not an equipment id or the client cannot take the message.
  std::optional<std::string> SendCommand(const std::string& equipmentId,
                                         const std::string& payload);

  // {"address", "connected", "presence": {ID: {...}}, "responses": {ID: {ACTION: {...}}}}.
  nlohmann::json Snapshot() const;

  // The handling of one message, apart from the client so that it can be fed directly.
  void Receive(const std::string& topic, const std::string& payload);

 private:
  static void onConnect(mosquitto* client, void* self, int rc);
  static void onDisconnect(mosquitto* client, void* self, int rc);
  static void onMessage(mosquitto* client, void* self, const mosquitto_message* message);
  void setConnected(bool connected);

  struct ClientDeleter {
    void operator()(mosquitto* client) const;
  };

  BrokerSettings settings_;
  std::function<void()> onChange_;
  std::unique_ptr<mosquitto, ClientDeleter> client_;
  bool libraryStarted_ = false;
  bool loopStarted_ = false;

  mutable std::mutex mutex_;
  bool connected_ = false;
  nlohmann::json presence_ = nlohmann::json::object();
  nlohmann::json responses_ = nlohmann::json::object();
};

// True for the decimal equipment ids that the agent puts in its topics.
bool IsEquipmentId(const std::string& text);

// The current time as ISO 8601 UTC with milliseconds, the form the page shows.
std::string NowText();

}  // namespace ombrix::devservice
