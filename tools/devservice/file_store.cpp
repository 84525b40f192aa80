#include "file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace ombrix::devservice {

namespace {

std::string contentTypeOf(const std::filesystem::path& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".json", "application/json"},
      {".gz", "application/gzip"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".yml", "application/yaml"},
      {".yaml", "application/yaml"},
      {".md5", "text/plain; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      // Module scripts load only with a script type.
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}};
  const auto it = kTypes.find(path.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

bool isBelow(const std::filesystem::path& path, const std::filesystem::path& root) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// Symbolic links are resolved once here, so that served paths can be compared with the folder.
std::filesystem::path canonicalFolder(const std::filesystem::path& root) {
  std::error_code ec;
  auto real = std::filesystem::canonical(root, ec);
  return ec ? std::filesystem::absolute(root).lexically_normal() : real;
}

}  // namespace

FileHandle::~FileHandle() {
  ::close(fd_);
}

FileStore::FileStore(const std::filesystem::path& root) : root_(canonicalFolder(root)) {}

FileStore::Lookup FileStore::resolve(std::string_view decodedPath,
                                     std::filesystem::path& out) const {
  if (decodedPath.find('\0') != std::string_view::npos) return Lookup::Refused;
  std::filesystem::path relative;
  size_t start = 0;
  while (start <= decodedPath.size()) {
    const size_t end = std::min(decodedPath.find('/', start), decodedPath.size());
    const std::string_view segment = decodedPath.substr(start, end - start);
    // Refuse ".." outright instead of resolving it: no request has a reason to climb.
    if (segment == "..") return Lookup::Refused;
    if (!segment.empty() && segment != ".") relative /= std::string(segment);
    start = end + 1;
  }
  std::error_code ec;
  const auto real = std::filesystem::canonical(root_ / relative, ec);
  if (ec) return Lookup::Missing;
  if (!isBelow(real, root_)) return Lookup::Refused;
  if (!std::filesystem::is_regular_file(real, ec)) return Lookup::Missing;
  out = real;
  return Lookup::Found;
}

bool FileStore::Has(std::string_view decodedPath) const {
  std::filesystem::path path;
  return resolve(decodedPath, path) == Lookup::Found;
}

Answer FileStore::Serve(std::string_view decodedPath) const {
  std::filesystem::path path;
  switch (resolve(decodedPath, path)) {
    case Lookup::Refused:
      return ErrorAnswer(403, "path leaves the files folder");
    case Lookup::Missing:
      return ErrorAnswer(404, "no such file");
    case Lookup::Found:
      break;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrorAnswer(404, "cannot open file");
  auto handle = std::make_shared<const FileHandle>(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return ErrorAnswer(404, "no such file");

  Answer answer;
  answer.contentType = contentTypeOf(path);
  answer.file = std::move(handle);
  answer.fileSize = static_cast<uint64_t>(info.st_size);
  return answer;
}

}  // namespace ombrix::devservice
