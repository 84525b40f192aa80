// A private installation root for a benchmark that calls the agent's code in its own process:
// the log lines of that code go to a folder of ours, not to an installed agent's log.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "log.h"
#include "settings.h"

namespace ombrix {

class BenchRoot {
 public:
  // Log threshold 4 (WARNING): the operations' NOTICE lines are not written.
  BenchRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::filesystem::filesystem_error("mkdtemp",
                                              std::error_code(errno, std::generic_category()));
    path_ = tmpl;
    std::filesystem::create_directories(path_ + "/etc");
    std::filesystem::create_directories(path_ + "/logs");
    std::ofstream(path_ + "/etc/conf.json") << R"({"log_level": 4})";
    SetPaths(MakePaths(path_, Program::Agent));
    InitLog("ombrix-agent", 0644);
    StartLog();
  }
  ~BenchRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;

 private:
  std::string path_;
};

// A benchmark's main: what escapes it (a refused set-up, a broker that went away) is printed
// and ends the program with status 1.
inline int GuardedMain(const char* program, int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
}

}  // namespace ombrix
