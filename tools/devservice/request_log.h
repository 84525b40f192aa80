// Every request the programs made, as received, for tests and people to look at.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "exchange.h"

namespace ombrix::devservice {

class RequestLog {
 public:
  // limit: how many of the newest records to keep (none: all of them). A load test of many
  // agents keeps few or none, as every record holds the whole request.
  explicit RequestLog(std::optional<size_t> limit = std::nullopt) : limit_(limit) {}

  // Keeps a copy of the request (dropping the oldest beyond the limit) and returns its sequence
  // number (1, 2, ...).
  uint64_t Record(const Incoming& request);

  // The records, oldest first; with a filter, only those whose target contains it.
  nlohmann::json List(std::string_view targetContains = {}) const;

  // Forgets every record; returns how many there were. Numbering goes on.
  size_t Clear();

 private:
  const std::optional<size_t> limit_;
  mutable std::mutex mutex_;
  std::deque<nlohmann::json> records_;
  uint64_t next_ = 1;
};

// The JSON form of a record: seq, time, method, target, path, query, headers (an object; a
// name sent twice gets its values joined with ", "), body and body_base64, json (the parsed
// body when it is JSON), multipart and parts (name, filename, content_type, content,
// content_base64).
nlohmann::json RequestToJson(const Incoming& request, uint64_t seq);

}  // namespace ombrix::devservice
