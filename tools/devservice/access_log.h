// One line per request, appended to a file as it is answered: what a load test counts (requests
// and bytes per second) without keeping the requests themselves.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "exchange.h"

namespace ombrix::devservice {

class AccessLog {
 public:
  // Opens path for appending; an error text when it cannot.
  std::optional<std::string> Open(const std::filesystem::path& path);

  // "SECONDS.MILLIS METHOD TARGET STATUS RECEIVED SENT": when the request arrived (seconds since
  // 1970), its bytes as received (request line, headers and body) and the answer's body bytes.
  // Does nothing when no file was opened.
  void Write(double arrived, const Incoming& request, const Answer& answer);

 private:
  struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::mutex mutex_;
  std::unique_ptr<std::FILE, CloseFile> file_;
};

// The size of the request as it came over the wire, near enough: request line, headers, body
// (a multipart form's parts without their boundaries).
size_t RequestBytes(const Incoming& request);

// Seconds since 1970, to the microsecond.
double WallSeconds();

}  // namespace ombrix::devservice
