#include "tools/dependency_check.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "dev_service.h"
#include "fake_path.h"
#include "json_text.h"
#include "test_root.h"

namespace ombrix::dependencies {
namespace {

namespace fs = std::filesystem;
using ombrix::testing::DevService;
using ombrix::testing::FakePath;
using ombrix::testing::TestRoot;

TEST(DependencyCheckAnswer, OnlyJSONTrueCounts) {
  struct Case {
    const char* body;
    bool ok, vnc, splashtop;
  };
  const Case cases[] = {
      {R"({"go_to_remote": true, "splashtop_remote_access": true})", true, true, true},
      {R"({"go_to_remote": true})", true, true, false},
      {R"({"go_to_remote": "true", "splashtop_remote_access": 1})", true, false, false},
      {R"({"go_to_remote": null})", true, false, false},
      {R"({"error": "unauthorized"})", true, false, false},
      {"[true]", false, false, false},
      {"true", false, false, false},
      {"<html>", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = DecodeCheckAnswer(c.body);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->vnc, c.vnc);
      EXPECT_EQ(got->splashtop, c.splashtop);
    }
  }
}

// The check against the development service, with a package manager that only notes what it is
// asked and makes x11vnc appear or go; nothing else is on PATH.
class DependencyCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev_.Up());
    root_.WriteConf(R"({"log_level": 7, "host": "127.0.0.1", "ssl": false, "port": )" +
                    std::to_string(dev_.Port()) +
                    R"(, "id": 17, "uuid": "u-17", "client_id": 1, "org_id": 2,
                        "token": "t"})");
    // Only x11vnc is noted: the chat's check asks for its library too.
    path_.Program("apt", "case \"$*\" in *x11vnc) echo \"$*\" >> " + root_.Path("calls") +
                             ";; esac\ncase \"$*\" in\n"
                             "  *install*x11vnc) printf '#!/bin/sh\\n' > " +
                             root_.Path("bin") + "/x11vnc; /bin/chmod 755 " + root_.Path("bin") +
                             "/x11vnc;;\n  *purge*) /bin/rm -f " + root_.Path("bin") +
                             "/x11vnc;;\nesac\n");
  }
  void answer(const std::string& body) {
    dev_.Script(Json{{"path", "/equipment/check_dependencies_to_install.json"},
                     {"status", 200},
                     {"times", 1},
                     {"body", body}});
  }
  // Runs the check and waits for its follow-ups, which use this test's files.
  void check() {
    std::vector<std::thread> tasks;
    Check([&tasks](std::string, std::function<void()> work) { tasks.emplace_back(work); },
          inventory::ToolRunner(), std::make_shared<chat::UpdateInfoCache>());
    for (auto& t : tasks) t.join();
  }
  // Waits for the package manager's n-th call.
  std::string calls(size_t n) const { return root_.WaitForLines("calls", n); }

  TestRoot root_;
  DevService dev_{root_.Path("dev")};
  FakePath path_{root_.Path("bin"), false};
};

TEST_F(DependencyCheck, RemoteAccessTrueInstallsX11vncAndTheTextTrueRemovesIt) {
  answer(R"({"go_to_remote": true, "splashtop_remote_access": false})");
  check();
  EXPECT_EQ(calls(1), "install --yes x11vnc\n");
  EXPECT_TRUE(fs::exists(root_.Path("bin/x11vnc")));
  // The installation ends with the remote-access tools section, x11vnc now present.
  bool published = false;
  for (const auto& r : dev_.Requests()) {
    if (r["target"] != "/equipment/inventory_system_update.json") continue;
    const std::optional<Json> body = ParseJSON(r["body"].get<std::string>());
    published = body && body->contains("ra_tools") && (*body)["ra_tools"]["vnc_html"] == true;
  }
  EXPECT_TRUE(published);

  answer(R"({"go_to_remote": "true"})");
  check();
  EXPECT_EQ(calls(2), "install --yes x11vnc\npurge --yes x11vnc\n");
  // The request carried the equipment's credentials.
  bool posted = false;
  for (const auto& r : dev_.Requests()) {
    if (r["target"] == "/equipment/check_dependencies_to_install.json") {
      posted = r["body"].get<std::string>().find("u-17") != std::string::npos;
    }
  }
  EXPECT_TRUE(posted);
}

TEST_F(DependencyCheck, AnAnswerThatIsNoObjectChangesNothing) {
  answer("[1, 2]");
  check();
  EXPECT_NE(root_.TodayLog().find("Erro ao decodificar resposta do servidor: "), std::string::npos);
  dev_.Stop();
  check();
  EXPECT_NE(root_.TodayLog().find("Erro ao verificar as dependencias que devem ser instaladas: "),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root_.Path("calls")));
}

}  // namespace
}  // namespace ombrix::dependencies
