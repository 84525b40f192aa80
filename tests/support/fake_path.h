// A folder of fake outside programs put first on PATH while the value lives.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ombrix::testing {

class FakePath {
 public:
  // keep_path: false leaves only the folder on PATH (nothing else is found).
  explicit FakePath(std::string dir, bool keep_path = true) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    ::setenv("PATH", (keep_path ? dir_ + ":" + saved_ : dir_).c_str(), 1);
  }
  ~FakePath() { ::setenv("PATH", saved_.c_str(), 1); }
  FakePath(const FakePath&) = delete;
  FakePath& operator=(const FakePath&) = delete;

  // Writes an executable shell script.
  void Program(const std::string& name, const std::string& body) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }

 private:
  std::string dir_;
  std::string saved_;
};

}  // namespace ombrix::testing
