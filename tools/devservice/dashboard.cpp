#include "dashboard.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "dashboard_assets.h"

namespace ombrix::devservice {

namespace {

using nlohmann::json;

constexpr std::string_view kApi = "/_dev/dashboard/";
constexpr std::string_view kAssets = "/_dev/dashboard/assets/";
constexpr std::string_view kNoVnc = "/_dev/dashboard/novnc/";
constexpr std::string_view kRemote = "/_dev/dashboard/remote";
constexpr std::string_view kViewer = "/_dev/dashboard/remote/viewer";
// Enough sessions for anybody's dashboard; an older id's viewer is refused.
constexpr size_t kRemoteIdsKept = 64;

// The page runs only what it brought: whatever an agent sends can never become script.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The members that every authenticated post carries; the rest of an inventory post is its
// sections.
bool isAuthField(const std::string& key) {
  return key == "client_id" || key == "equipment_id" || key == "equipment_uuid" ||
         key == "org_id" || key == "name" || key == "token";
}

bool inventoryType(const std::string& route, std::string& type) {
  static const std::string kPrefix = "/equipment/inventory_";
  static const std::string kSuffix = "_update.json";
  if (route.size() <= kPrefix.size() + kSuffix.size() || !route.starts_with(kPrefix) ||
      !route.ends_with(kSuffix)) {
    return false;
  }
  type = route.substr(kPrefix.size(), route.size() - kPrefix.size() - kSuffix.size());
  return type.find('/') == std::string::npos;
}

std::string contentTypeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

std::optional<Answer> asset(std::string_view name) {
  for (const auto& file : DashboardAssets()) {
    if (file.name != name) continue;
    Answer answer = TextAnswer(200, std::string(file.content), contentTypeOf(name));
    answer.headers.emplace_back("Content-Security-Policy", kPolicy);
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
  }
  return std::nullopt;
}

// 128 random bits in hex: the session's id is also what lets a viewer in.
std::optional<std::string> freshRemoteId() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string id;
  for (const unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0F]);
  }
  return id;
}

}  // namespace

Dashboard::Dashboard(ServiceState& state, std::optional<BrokerSettings> broker,
                     std::optional<std::string> repeaterHost)
    : state_(state), repeaterHost_(std::move(repeaterHost)) {
  if (broker) bridge_ = std::make_unique<MqttBridge>(std::move(*broker), [this] { changed(); });
}

Dashboard::~Dashboard() {
  // The client's thread calls back into this object: it ends first.
  bridge_.reset();
}

std::optional<std::string> Dashboard::Start() {
  return bridge_ ? bridge_->Start() : std::nullopt;
}

bool Dashboard::Owns(const Incoming& request) {
  if (request.route == "/") return request.method == "GET" || request.method == "HEAD";
  return request.route.starts_with(kApi);
}

bool Dashboard::IsEventStream(const Incoming& request) {
  return request.method == "GET" && request.route == "/_dev/dashboard/events";
}

bool Dashboard::IsViewerBridge(const Incoming& request) {
  return request.route == kViewer;
}

bool Dashboard::RemoteStarted(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return std::find(remoteIds_.begin(), remoteIds_.end(), id) != remoteIds_.end();
}

Answer Dashboard::Respond(const Incoming& request) {
  const std::string& route = request.route;
  const bool reading = request.method == "GET" || request.method == "HEAD";
  if (route == "/") return *asset("index.html");
  if (route.starts_with(kAssets)) {
    if (!reading) return ErrorAnswer(405, "method not allowed here");
    const auto name = std::string_view(route).substr(kAssets.size());
    // index.html is the page at "/", not an asset.
    if (name != "index.html") {
      if (auto found = asset(name)) return *found;
    }
    return ErrorAnswer(404, "no such asset");
  }
  if (route.starts_with(kNoVnc)) {
    if (!reading) return ErrorAnswer(405, "method not allowed here");
    Answer answer = noVnc_.Serve(std::string_view(route).substr(kNoVnc.size()));
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return answer;
  }
  if (route == kRemote) {
    return request.method == "POST" ? startRemote(request)
                                    : ErrorAnswer(405, "method not allowed here");
  }
  if (route == "/_dev/dashboard/snapshot") {
    return reading ? snapshot() : ErrorAnswer(405, "method not allowed here");
  }
  if (route == "/_dev/dashboard/command") {
    return request.method == "POST" ? command(request)
                                    : ErrorAnswer(405, "method not allowed here");
  }
  return ErrorAnswer(404, "unknown dashboard path");
}

Answer Dashboard::snapshot() const {
  json changes = json::object();
  uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    version = version_;
    for (const auto& [type, sections] : sections_) {
      for (const auto& [section, seen] : sections) changes[type][section] = seen.second;
    }
  }
  json broker = bridge_ ? bridge_->Snapshot()
                        : json{{"address", nullptr},
                               {"connected", false},
                               {"presence", json::object()},
                               {"responses", json::object()}};
  Answer answer = JsonAnswer(
      200, {{"version", version},
            {"broker", std::move(broker)},
            {"inventory_changes", std::move(changes)},
            {"remote",
             {{"repeater", repeaterHost_ ? json(*repeaterHost_) : json()}, {"viewer", kViewer}}},
            {"state", state_.Snapshot()}});
  answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

Answer Dashboard::command(const Incoming& request) {
  const json body = ParseJson(request.body);
  if (!body.is_object() || !body.contains("equipment_id") || !body["equipment_id"].is_string() ||
      !body.contains("command") || !body["command"].is_object()) {
    return ErrorAnswer(400, "expected {\"equipment_id\": text, \"command\": object}");
  }
  const json& command = body["command"];
  if (!command.contains("action") || !command["action"].is_string()) {
    return ErrorAnswer(400, "the command needs an action");
  }
  const std::string id = body["equipment_id"].get<std::string>();
  if (!IsEquipmentId(id)) return ErrorAnswer(400, "not an equipment id");
  if (!bridge_) return ErrorAnswer(503, "the service runs without a broker (--broker)");
  const std::string payload = DumpJson(command);
  if (const auto error = bridge_->SendCommand(id, payload)) return ErrorAnswer(502, *error);
  return JsonAnswer(
      200, {{"status", "sent"}, {"topic", "equipment/" + id + "/command"}, {"payload", payload}});
}

Answer Dashboard::startRemote(const Incoming& request) {
  const json body = ParseJson(request.body);
  if (!body.is_object() || !body.contains("equipment_id") || !body["equipment_id"].is_string()) {
    return ErrorAnswer(400, "expected {\"equipment_id\": text}");
  }
  const std::string equipment = body["equipment_id"].get<std::string>();
  if (!IsEquipmentId(equipment)) return ErrorAnswer(400, "not an equipment id");
  if (!repeaterHost_) return ErrorAnswer(503, "the service runs without a repeater (--repeater)");
  if (!bridge_) return ErrorAnswer(503, "the service runs without a broker (--broker)");
  const auto id = freshRemoteId();
  if (!id) return ErrorAnswer(500, "no random bytes for a session id");
  // Known before the command goes out: the page opens its viewer as soon as it has the answer.
  {
    std::lock_guard lock(mutex_);
    remoteIds_.push_back(*id);
    if (remoteIds_.size() > kRemoteIdsKept) remoteIds_.pop_front();
  }
  const std::string payload =
      DumpJson({{"action", "vnc_html5"}, {"param", *id}, {"_host", *repeaterHost_}});
  if (const auto error = bridge_->SendCommand(equipment, payload)) return ErrorAnswer(502, *error);
  return JsonAnswer(200, {{"id", *id},
                          {"host", *repeaterHost_},
                          {"topic", "equipment/" + equipment + "/command"},
                          {"payload", payload}});
}

void Dashboard::Observe(const Incoming& request) {
  std::string type;
  if (request.method == "POST" && inventoryType(request.route, type)) {
    const json body = ParseJson(request.body);
    if (body.is_object()) {
      const std::string now = NowText();
      std::lock_guard lock(mutex_);
      auto& sections = sections_[type];
      for (const auto& item : body.items()) {
        if (isAuthField(item.key())) continue;
        std::string value = DumpJson(item.value());
        auto& seen = sections[item.key()];
        if (seen.second.empty() || seen.first != value) seen = {std::move(value), now};
      }
    }
  }
  changed();
}

void Dashboard::changed() {
  {
    std::lock_guard lock(mutex_);
    ++version_;
  }
  wake_.notify_all();
}

std::optional<uint64_t> Dashboard::WaitForChange(uint64_t seen, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, wait, [&] { return stopping_ || version_ != seen; });
  if (stopping_) return std::nullopt;
  return version_;
}

void Dashboard::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

}  // namespace ombrix::devservice
