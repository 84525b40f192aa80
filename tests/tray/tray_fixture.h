// A temporary installation root with the tray's paths and a home folder of its own, and the
// development service as the web server.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dev_service.h"
#include "settings.h"
#include "test_root.h"

namespace ombrix::testing {

class TrayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<DevService>(root_.Path("svc"));
    ASSERT_TRUE(service_->Up());
    Paths p = MakePaths(root_.Root(), Program::Tray);
    FillUserPaths(p, root_.Path("home"), Program::Tray);
    SetPaths(p);
    std::filesystem::create_directories(p.DesktopDir);
    std::filesystem::create_directories(p.AssetsDir);
    WriteConf("");
  }

  // A registered equipment against the development service, with extra members.
  void WriteConf(const std::string& extra) {
    root_.WriteConf(fmt::format(
        R"({{"host": "127.0.0.1", "port": {}, "ssl": false, "client_id": 5, "org_id": 7,
            "id": 12, "uuid": "eq-uuid", "token": "tok", "org_token": "org tok&x",
            "log_level": 6{}}})",
        service_->Port(), extra.empty() ? "" : ", " + extra));
  }

  void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  std::string Read(const std::string& path) {
    auto r = ReadFile(path);
    return r.ok() ? r.value() : std::string();
  }

  const Paths& paths() const { return GetPaths(); }

  TestRoot root_;
  std::unique_ptr<DevService> service_;
};

// The first bytes of a PNG file, enough for the tray to take it as one.
inline const std::string kPNGBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-image";

}  // namespace ombrix::testing
