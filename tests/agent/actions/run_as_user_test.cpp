#include "actions/run_as_user.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dbus_bus.h"
#include "test_root.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

TEST(UserEnvironment, TheSessionsEntriesReplaceTheAgents) {
  std::string a = "PATH=/usr/bin", b = "DISPLAY=:99", c = "HOME=/root", d = "DISPLAYX=kept",
              e = "XAUTHORITY=/root/.Xauthority";
  char* env[] = {a.data(), b.data(), c.data(), d.data(), e.data(), nullptr};
  EXPECT_EQ(UserEnvironment(env, {.Display = ":7"}),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/root", "DISPLAYX=kept",
                                      "XAUTHORITY=/root/.Xauthority", "DISPLAY=:7"}));
  EXPECT_EQ(UserEnvironment(
                env, {.Display = ":7", .Home = "/home/ana", .XAuthority = "/run/user/1000/x"}),
            (std::vector<std::string>{"PATH=/usr/bin", "DISPLAYX=kept", "DISPLAY=:7",
                                      "HOME=/home/ana", "XAUTHORITY=/run/user/1000/x"}));
}

// A process file system of the test's own: numbered folders with an environ block each.
class XAuthorityTest : public ::testing::Test {
 protected:
  void process(const std::string& pid, const std::string& environ_block) {
    fs::create_directories(root_.Path("proc/" + pid));
    std::ofstream(root_.Path("proc/" + pid + "/environ")) << environ_block;
  }
  std::string cookie(const std::string& name) {
    std::ofstream(root_.Path(name)) << "cookie";
    return root_.Path(name);
  }
  std::string find(const std::string& display) {
    return XAuthorityOf(::getuid(), root_.Path("home"), display, root_.Path("proc"));
  }
  testing::TestRoot root_;
};

TEST_F(XAuthorityTest, TakenFromAProcessOfTheUserOnTheDisplay) {
  using namespace std::string_literals;
  const std::string other = cookie("other"), ours = cookie("ours");
  fs::create_directories(root_.Path("home"));
  process("self", "DISPLAY=:7\0XAUTHORITY="s + other + "\0"s);  // not a process folder
  process("10", "DISPLAY=:8\0XAUTHORITY="s + other + "\0"s);    // another display
  process("11", "XAUTHORITY="s + other + "\0"s);                // no display
  fs::create_symlink(ours, root_.Path("link"));
  process("12", "DISPLAY=:7\0XAUTHORITY="s + root_.Path("link") + "\0"s);  // a link
  process("13", "DISPLAY=:7\0XAUTHORITY=/nonexistent\0"s);
  EXPECT_EQ(find(":7"), "");
  process("14", "PATH=/bin\0DISPLAY=:7.0\0XAUTHORITY="s + ours);  // a screen of :7, no last NUL
  EXPECT_EQ(find(":7"), ours);
  EXPECT_EQ(find(":70"), "");

  // No process on the display: the home's file, when it is the user's.
  const std::string home_file = cookie("home/.Xauthority");
  EXPECT_EQ(find(":9"), home_file);
  ASSERT_EQ(::chown(home_file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(find(":9"), "");
}

TEST_F(XAuthorityTest, ProcessesOfOtherUsersAreNotRead) {
  using namespace std::string_literals;
  const std::string ours = cookie("ours");
  process("20", "DISPLAY=:7\0XAUTHORITY="s + ours + "\0"s);
  ASSERT_EQ(::chown(root_.Path("proc/20").c_str(), 65534, 65534), 0);
  EXPECT_EQ(find(":7"), "");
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
  const auto& env = *program->Options.env;
  EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:7"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), std::string("HOME=") + nobody_->pw_dir), env.end());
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
