#include "exchange.h"

#include "text_codec.h"

namespace ombrix::devservice {

std::string Incoming::Param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

std::optional<std::string> Incoming::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return std::nullopt;
}

Answer JsonAnswer(int status, const nlohmann::json& value) {
  Answer answer;
  answer.status = status;
  answer.body = DumpJson(value);
  return answer;
}

Answer TextAnswer(int status, std::string body, std::string contentType) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.contentType = std::move(contentType);
  return answer;
}

Answer ErrorAnswer(int status, std::string_view message) {
  return JsonAnswer(status, {{"error", message}});
}

std::string DumpJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json ParseJson(std::string_view text) {
  return nlohmann::json::parse(text, nullptr, false);
}

void PutBytes(nlohmann::json& object, const std::string& key, std::string_view bytes) {
  const bool text = IsValidUtf8(bytes);
  object[key] = text ? std::string(bytes) : EncodeBase64(bytes);
  object[key + "_base64"] = !text;
}

}  // namespace ombrix::devservice
