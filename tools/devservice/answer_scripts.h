// Scripted answers: a test tells the service how to answer a path (status, body, delay).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange.h"

namespace ombrix::devservice {

struct Script {
  uint64_t id = 0;
  std::string method;         // empty: any method
  std::string path;           // compared with the request's route (slashes collapsed, no query)
  std::optional<int> status;  // empty: the normal answer, only delayed and with the extra headers
  std::string body;
  std::string contentType;
  HeaderList headers;
  int delayMs = 0;
  std::optional<int> times;  // uses left; empty: forever
};

struct ParsedScript {
  std::optional<Script> script;
  std::string error;
};

// Reads {"method", "path", "status", "body", "headers", "delay_ms", "times"}; only "path" is
// required. A body that is not a JSON string is sent as its JSON text.
ParsedScript ParseScript(const nlohmann::json& spec);

nlohmann::json ScriptToJson(const Script& script);

// The scripted answer itself (the script must have a status).
Answer ScriptedAnswer(const Script& script);

class ScriptBook {
 public:
  uint64_t Add(Script script);

  // The oldest script matching the request, with one use taken from it; a script whose uses run
  // out is dropped. Oldest first lets a test queue answers: a 500 once, then a 200 once.
  std::optional<Script> Take(std::string_view method, std::string_view route);

  size_t Clear();
  nlohmann::json List() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Script> scripts_;
  uint64_t next_ = 1;
};

}  // namespace ombrix::devservice
