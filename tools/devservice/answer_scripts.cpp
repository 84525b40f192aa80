#include "answer_scripts.h"

#include <algorithm>
#include <cctype>

#include "text_codec.h"

namespace ombrix::devservice {

namespace {

constexpr int kMaxDelayMs = 10 * 60 * 1000;

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// An integer member within [low, high], or an error text.
std::optional<std::string> readInt(const nlohmann::json& spec, const char* key, int low, int high,
                                   std::optional<int>& out) {
  if (!spec.contains(key)) return std::nullopt;
  const auto& value = spec[key];
  if (!value.is_number_integer() || value.get<int64_t>() < low || value.get<int64_t>() > high) {
    return std::string(key) + " must be an integer from " + std::to_string(low) + " to " +
           std::to_string(high);
  }
  out = static_cast<int>(value.get<int64_t>());
  return std::nullopt;
}

}  // namespace

ParsedScript ParseScript(const nlohmann::json& spec) {
  const auto fail = [](std::string text) { return ParsedScript{std::nullopt, std::move(text)}; };
  if (!spec.is_object()) return fail("a script is a JSON object");
  static const char* const kKeys[] = {"method",  "path",     "status", "body",
                                      "headers", "delay_ms", "times"};
  for (const auto& item : spec.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), item.key()) == std::end(kKeys)) {
      return fail("unknown member " + item.key());
    }
  }

  Script script;
  if (!spec.contains("path") || !spec["path"].is_string() ||
      !spec["path"].get_ref<const std::string&>().starts_with("/")) {
    return fail("path must be a text starting with /");
  }
  script.path = CollapseSlashes(spec["path"].get<std::string>());
  if (script.path.find('?') != std::string::npos) return fail("path is matched without a query");

  if (spec.contains("method")) {
    if (!spec["method"].is_string()) return fail("method must be a text");
    script.method = upper(spec["method"].get<std::string>());
  }

  std::optional<int> delay;
  for (auto error : {readInt(spec, "status", 100, 599, script.status),
                     readInt(spec, "delay_ms", 0, kMaxDelayMs, delay),
                     readInt(spec, "times", 1, 1000000, script.times)}) {
    if (error) return fail(*error);
  }
  script.delayMs = delay.value_or(0);

  if (spec.contains("body")) {
    if (!script.status) return fail("a body needs a status");
    const auto& body = spec["body"];
    script.body = body.is_string() ? body.get<std::string>() : DumpJson(body);
  }
  script.contentType =
      ParseJson(script.body).is_discarded() ? "text/plain; charset=utf-8" : "application/json";

  if (spec.contains("headers")) {
    if (!spec["headers"].is_object()) return fail("headers must be an object of texts");
    for (const auto& item : spec["headers"].items()) {
      if (!item.value().is_string()) return fail("headers must be an object of texts");
      if (SameName(item.key(), "Content-Type")) {
        script.contentType = item.value().get<std::string>();
      } else {
        script.headers.emplace_back(item.key(), item.value().get<std::string>());
      }
    }
  }
  return ParsedScript{std::move(script), {}};
}

nlohmann::json ScriptToJson(const Script& script) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : script.headers) headers[name] = value;
  return {{"id", script.id},
          {"method", script.method.empty() ? nlohmann::json() : nlohmann::json(script.method)},
          {"path", script.path},
          {"status", script.status ? nlohmann::json(*script.status) : nlohmann::json()},
          {"body", script.body},
          {"content_type", script.contentType},
          {"headers", std::move(headers)},
          {"delay_ms", script.delayMs},
          {"times", script.times ? nlohmann::json(*script.times) : nlohmann::json()}};
}

Answer ScriptedAnswer(const Script& script) {
  Answer answer = TextAnswer(script.status.value_or(200), script.body, script.contentType);
  answer.headers = script.headers;
  return answer;
}

uint64_t ScriptBook::Add(Script script) {
  std::lock_guard lock(mutex_);
  script.id = next_++;
  scripts_.push_back(std::move(script));
  return scripts_.back().id;
}

std::optional<Script> ScriptBook::Take(std::string_view method, std::string_view route) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(scripts_.begin(), scripts_.end(), [&](const Script& s) {
    return s.path == route && (s.method.empty() || s.method == method);
  });
  if (it == scripts_.end()) return std::nullopt;
  Script taken = *it;
  if (it->times && --*it->times == 0) scripts_.erase(it);
  return taken;
}

size_t ScriptBook::Clear() {
  std::lock_guard lock(mutex_);
  const size_t n = scripts_.size();
  scripts_.clear();
  return n;
}

nlohmann::json ScriptBook::List() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& script : scripts_) out.push_back(ScriptToJson(script));
  return out;
}

}  // namespace ombrix::devservice
