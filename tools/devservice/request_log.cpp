#include "request_log.h"

#include <chrono>
#include <ctime>

namespace ombrix::devservice {

namespace {

std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms.count() % 1000));
  return std::string(text, n) + millis;
}

}  // namespace

nlohmann::json RequestToJson(const Incoming& request, uint64_t seq) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : request.headers) {
    auto& slot = headers[name];
    slot = slot.is_string() ? slot.get<std::string>() + ", " + value : value;
  }
  nlohmann::json record = {{"seq", seq},
                           {"time", utcNow()},
                           {"method", request.method},
                           {"target", request.target},
                           {"path", request.rawPath},
                           {"query", request.query},
                           {"headers", std::move(headers)},
                           {"multipart", request.multipart}};
  PutBytes(record, "body", request.body);
  if (auto parsed = ParseJson(request.body); !request.body.empty() && !parsed.is_discarded()) {
    record["json"] = std::move(parsed);
  }
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& part : request.parts) {
    nlohmann::json item = {
        {"name", part.name}, {"filename", part.filename}, {"content_type", part.contentType}};
    PutBytes(item, "content", part.content);
    parts.push_back(std::move(item));
  }
  record["parts"] = std::move(parts);
  return record;
}

uint64_t RequestLog::Record(const Incoming& request) {
  std::lock_guard lock(mutex_);
  const uint64_t seq = next_++;
  if (limit_ == size_t{0}) return seq;
  records_.push_back(RequestToJson(request, seq));
  if (limit_ && records_.size() > *limit_) records_.pop_front();
  return seq;
}

nlohmann::json RequestLog::List(std::string_view targetContains) const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& record : records_) {
    const auto& target = record["target"].get_ref<const std::string&>();
    if (target.find(targetContains) != std::string::npos) out.push_back(record);
  }
  return out;
}

size_t RequestLog::Clear() {
  std::lock_guard lock(mutex_);
  const size_t n = records_.size();
  records_.clear();
  return n;
}

}  // namespace ombrix::devservice
