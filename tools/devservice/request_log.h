// Every request the programs made, as received, for tests and people to look at.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange.h"

namespace ombrix::devservice {

class RequestLog {
 public:
  // Keeps a copy of the request and returns its sequence number (1, 2, ...).
  uint64_t Record(const Incoming& request);

  // The records, oldest first; with a filter, only those whose target contains it.
  nlohmann::json List(std::string_view targetContains = {}) const;

  // Forgets every record; returns how many there were. Numbering goes on.
  size_t Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> records_;
  uint64_t next_ = 1;
};

// The JSON form of a record: seq, time, method, target, path, query, headers (an object; a
// name sent twice gets its values joined with ", "), body and body_base64, json (the parsed
// body when it is JSON), multipart and parts (name, filename, content_type, content,
// content_base64).
nlohmann::json RequestToJson(const Incoming& request, uint64_t seq);

}  // namespace ombrix::devservice
