#include "access_log.h"

#include <chrono>

namespace ombrix::devservice {

std::optional<std::string> AccessLog::Open(const std::filesystem::path& path) {
  // "e": close-on-exec, like every descriptor of ours.
  file_.reset(std::fopen(path.c_str(), "ae"));
  if (!file_) return "cannot open " + path.string();
  return std::nullopt;
}

void AccessLog::Write(double arrived, const Incoming& request, const Answer& answer) {
  if (!file_) return;
  const uint64_t sent = answer.file ? answer.fileSize : answer.body.size();
  std::lock_guard lock(mutex_);
  // A target holds no blank or line end: the HTTP library refuses such a request line.
  std::fprintf(file_.get(), "%.3f %s %s %d %zu %llu\n", arrived, request.method.c_str(),
               request.target.c_str(), answer.status, RequestBytes(request),
               static_cast<unsigned long long>(sent));
  // Whole lines for a reader that follows the file while the service runs.
  std::fflush(file_.get());
}

size_t RequestBytes(const Incoming& request) {
  // "METHOD TARGET HTTP/1.1\r\n", "Name: value\r\n" per header, "\r\n", the body.
  size_t n = request.method.size() + 1 + request.target.size() + 11 + 2;
  for (const auto& [name, value] : request.headers) n += name.size() + 2 + value.size() + 2;
  n += request.body.size();
  for (const auto& part : request.parts) n += part.content.size();
  return n;
}

double WallSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) /
         1e6;
}

}  // namespace ombrix::devservice
