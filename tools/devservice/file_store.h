// Files served from the folder given on the command line: the request path below that folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "exchange.h"

namespace ombrix::devservice {

// An open file descriptor, closed with its owner.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int Fd() const { return fd_; }

 private:
  int fd_;
};

class FileStore {
 public:
  explicit FileStore(const std::filesystem::path& root);

  // 200 with the file streamed from disk; 403 for a path that leaves the folder ("..", or a
  // symbolic link pointing outside); 404 when there is no regular file.
  Answer Serve(std::string_view decodedPath) const;

  // True when Serve would find a regular file.
  bool Has(std::string_view decodedPath) const;

 private:
  enum class Lookup { Found, Missing, Refused };
  Lookup resolve(std::string_view decodedPath, std::filesystem::path& out) const;

  std::filesystem::path root_;
};

}  // namespace ombrix::devservice
