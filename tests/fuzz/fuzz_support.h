// What the fuzz targets share: the input as text, a check that stops the run with its reason, and
// a private installation root, so that code that logs or reads its settings touches nothing of the
// machine's.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "log.h"
#include "settings.h"

namespace ombrix::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property every input must keep; a broken one is a finding like a crash.
inline void Check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "propriedade violada: %s\n", what);
    std::abort();
  }
}

// Once per process: a temporary root with a conf.json that logs errors only.
inline void SetUp() {
  static const bool done = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-fuzz-XXXXXX").string();
    static const std::string root = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root + "/etc");
    std::filesystem::create_directories(root + "/logs");
    std::ofstream(root + "/etc/conf.json") << R"({"log_level": 2})";
    SetPaths(MakePaths(root, Program::Agent));
    InitLog("ombrix-agent", 0600);
    StartLog();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    return true;
  }();
  (void)done;
}

}  // namespace ombrix::fuzz
