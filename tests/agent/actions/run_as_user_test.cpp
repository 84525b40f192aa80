#include "actions/run_as_user.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbus_bus.h"
#include "test_root.h"

namespace ombrix {
namespace {

TEST(UserEnvironment, OneDisplayAtTheEnd) {
  std::string a = "PATH=/usr/bin", b = "DISPLAY=:99", c = "HOME=/root", d = "DISPLAYX=kept";
  char* env[] = {a.data(), b.data(), c.data(), d.data(), nullptr};
  EXPECT_EQ(UserEnvironment(env, ":7"), (std::vector<std::string>{"PATH=/usr/bin", "HOME=/root",
                                                                  "DISPLAYX=kept", "DISPLAY=:7"}));
}

class CmdAsUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.StartMock("logind", "org.freedesktop.login1"));
    nobody_ = ::getpwnam("nobody");
    ASSERT_NE(nobody_, nullptr);
  }
  testing::TestRoot root_;
  testing::PrivateSystemBus bus_{root_.Root()};
  const passwd* nobody_ = nullptr;
};

TEST_F(CmdAsUserTest, RunsAsTheActiveUserOnTheActiveDisplay) {
  std::string session;
  bus_.Proxy("org.freedesktop.login1", "/org/freedesktop/login1")
      ->callMethod("AddSession")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments("c1", "seat0", static_cast<uint32_t>(nobody_->pw_uid), "nobody", true)
      .storeResultsTo(session);
  bus_.Proxy("org.freedesktop.login1", session)
      ->setProperty("Display")
      .onInterface("org.freedesktop.login1.Session")
      .toValue(std::string(":7"));
  ::setenv("DISPLAY", ":99", 1);
  auto program = CmdAsUser("/bin/sh", {"-c", "id -u; id -g; id -G; echo \"$DISPLAY\""});
  ::unsetenv("DISPLAY");
  ASSERT_TRUE(program.ok()) << program.error().Text();
  EXPECT_EQ(program->Argv,
            (std::vector<std::string>{"/bin/sh", "-c", "id -u; id -g; id -G; echo \"$DISPLAY\""}));
  ASSERT_TRUE(program->Options.env.has_value());
  EXPECT_EQ(program->Options.env->back(), "DISPLAY=:7");
  EXPECT_EQ(std::count_if(program->Options.env->begin(), program->Options.env->end(),
                          [](const std::string& e) { return e.rfind("DISPLAY=", 0) == 0; }),
            1);

  auto child = program->Start();
  ASSERT_TRUE(child.ok()) << child.error().Text();
  ASSERT_TRUE(child->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(child->Snapshot().out,
            fmt::format("{0}\n{1}\n{1}\n:7\n", nobody_->pw_uid, nobody_->pw_gid));
}

TEST_F(CmdAsUserTest, NothingIsPreparedWithoutAUserOfTheLoginManager) {
  bus_.Proxy("org.freedesktop.login1", "/org/freedesktop/login1")
      ->callMethod("AddSeat")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments("seat0");
  auto program = CmdAsUser("/bin/true", {});
  ASSERT_FALSE(program.ok());
  EXPECT_EQ(program.error().Text(), "nenhum usuário ativo no seat0; /bin/true não foi iniciado");
}

// A desktop session of root (a login screen run as root, or root logged in at the console)
// gets no program of ours with the superuser's rights: the dialog, the chat and the screen
// sharing all refuse it.
TEST_F(CmdAsUserTest, TheSuperuserAtTheScreenIsRefused) {
  bus_.Proxy("org.freedesktop.login1", "/org/freedesktop/login1")
      ->callMethod("AddSession")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments("c1", "seat0", static_cast<uint32_t>(0), "root", true);
  auto program = CmdAsUser("/bin/true", {});
  ASSERT_FALSE(program.ok());
  EXPECT_EQ(program.error().Text(), "o usuário do seat0 é root; /bin/true não foi iniciado");
  EXPECT_FALSE(DesktopUserForPrograms().ok());
}

}  // namespace
}  // namespace ombrix
