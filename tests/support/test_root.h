// A temporary installation root for unit tests: etc/conf.json and logs/ below a fresh folder,
// with the process's paths and log pointed at it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "files.h"
#include "log.h"
#include "settings.h"

namespace ombrix::testing {

class TestRoot {
 public:
  explicit TestRoot(const std::string& conf = R"({"log_level": 6})") {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root_ + "/etc");
    std::filesystem::create_directories(root_ + "/logs");
    WriteConf(conf);
    SetPaths(MakePaths(root_, Program::Agent));
    InitLog("ombrix-agent", 0644);
    StartLog();
  }
  ~TestRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& Root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  void WriteConf(const std::string& text) const {
    std::ofstream(root_ + "/etc/conf.json", std::ios::trunc) << text;
  }
  std::string ReadText(const std::string& rel) const {
    auto r = ReadFile(Path(rel));
    return r.ok() ? r.value() : std::string();
  }
  // The file's text once it holds n lines, or as it is after 10 s: what a program started in the
  // background (a stand-in that notes its calls) has written by then.
  std::string WaitForLines(const std::string& rel, size_t n) const {
    std::string text;
    for (int i = 0; i < 400; ++i) {
      text = ReadText(rel);
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return text;
  }
  std::string TodayLog() const {
    return ReadText("logs/" + LogFileName("", "ombrix-agent", std::time(nullptr)).substr(1));
  }

 private:
  std::string root_;
};

}  // namespace ombrix::testing
