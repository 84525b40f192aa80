// What a request brings and what the service answers, independent of the HTTP library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix::devservice {

class FileHandle;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FormPart {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;
};

struct Incoming {
  std::string method;
  std::string target;   // the request target exactly as sent, query included
  std::string rawPath;  // target up to "?", not decoded
  std::string query;    // target after "?", not decoded
  std::string route;    // decoded path with repeated slashes collapsed: what routes match on
  HeaderList headers;
  std::string body;  // empty for multipart forms, whose content is in parts
  bool multipart = false;
  std::vector<FormPart> parts;
  std::vector<std::pair<std::string, std::string>> params;  // decoded query parameters

  // The first value of a query parameter, or empty.
  std::string Param(std::string_view name) const;
  // The first value of a header, whatever the case of its name; none when it was not sent.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  HeaderList headers;
  // When set, the answer is this file, streamed from disk instead of body.
  std::shared_ptr<const FileHandle> file;
  uint64_t fileSize = 0;
};

Answer JsonAnswer(int status, const nlohmann::json& value);
Answer TextAnswer(int status, std::string body, std::string contentType);
Answer ErrorAnswer(int status, std::string_view message);

// Our one way of turning JSON into text: invalid UTF-8 that slipped into a value (a raw path,
// a header) is replaced instead of throwing.
std::string DumpJson(const nlohmann::json& value);

// The body as a JSON value, or a discarded value when it is not JSON.
nlohmann::json ParseJson(std::string_view text);

// Stores bytes under key as text, or as Base64 with key + "_base64" true when they are not
// UTF-8, so that JSON never carries broken text.
void PutBytes(nlohmann::json& object, const std::string& key, std::string_view bytes);

}  // namespace ombrix::devservice
