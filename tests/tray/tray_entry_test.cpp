#include "tray_entry.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "tray_channel.h"

namespace ombrix::tray {
namespace {

TEST(TrayEntry, VersionLine) {
  EXPECT_EQ(VersionLine("false"), "Versão: 1.0.3\n");
  EXPECT_EQ(VersionLine("true"), "Versão: 1.0.3 legacy\n");
  EXPECT_EQ(VersionLine("True"), "Versão: 1.0.3\n");
}

TEST(TrayEntry, ParsePIDs) {
  struct Case {
    std::string output;
    std::vector<pid_t> want;
  };
  const Case cases[] = {
      {"", {}},
      {"123\n456\n", {123, 456}},
      {"77", {77}},
      {"0\n12\n", {12}},
      {"  42 ombrix-tray\nno digits\n", {42}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePIDs(c.output), c.want) << c.output;
}

TEST(TrayEntry, GetPIDFindsThisProcessAndFailsWhenNothingMatches) {
  // pgrep matches the process name, at most 15 characters of it.
  const std::string name = std::string(program_invocation_short_name).substr(0, 15);
  auto mine = GetPID("^" + name + "$", false);
  ASSERT_TRUE(mine.ok()) << mine.error().Text();
  EXPECT_NE(std::find(mine->begin(), mine->end(), ::getpid()), mine->end());
  EXPECT_FALSE(GetPID("no-such-process-name-xyz", false).ok());
}

// Any user can start a program of the tray's name: only this user's processes of this very
// executable count as instances (sleep plays the executable here).
TEST(TrayEntry, OwnInstancesAreThisUsersProcessesOfTheSameExecutable) {
  char folder[] = "/tmp/ombrix-instances-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string copy = std::string(folder) + "/sleep";
  std::filesystem::copy_file("/usr/bin/sleep", copy);
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  std::filesystem::permissions(copy, std::filesystem::perms(0755));
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool counted;
  } cases[] = {
      {"this user's process of the executable", {"/usr/bin/sleep", "60"}, true},
      {"another user's process of the executable",
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/sleep",
        "60"},
       false},
      {"this user's process of a copy that carries the name", {copy, "60"}, false},
  };
  std::vector<ChildProcess> children;
  std::vector<pid_t> pids;
  for (const auto& c : cases) {
    auto child = ChildProcess::Start(c.argv.front(), c.argv);
    ASSERT_TRUE(child.ok()) << child.error().Text();
    pids.push_back(child->Pid());
    children.push_back(std::move(child.value()));
  }
  // setpriv has become sleep once its process shows the new user.
  for (int i = 0; i < 200 && !ProcessRunsProgram(static_cast<uint64_t>(pids[1]), "/usr/bin/sleep");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto own = OwnInstances(pids, "/usr/bin/sleep");
  for (size_t i = 0; i < pids.size(); ++i) {
    EXPECT_EQ(std::count(own.begin(), own.end(), pids[i]) == 1, cases[i].counted) << cases[i].name;
  }
  for (auto& child : children) {
    (void)child.Signal(SIGKILL);
    child.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }
  std::filesystem::remove_all(folder);
}

TEST(TrayEntry, AwaitReplacedInstanceWaitsForThatProcessOnly) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::usleep(400 * 1000);
    ::_exit(0);
  }
  // A reaper, so the child does not linger as a zombie that kill(0) still finds.
  std::thread reaper([child] { ::waitpid(child, nullptr, 0); });
  ::setenv(kReplacesEnv, std::to_string(child).c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  AwaitReplacedInstance(std::chrono::seconds(10));
  const auto waited = std::chrono::steady_clock::now() - start;
  reaper.join();
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(std::getenv(kReplacesEnv), nullptr);
}

TEST(TrayEntry, AwaitReplacedInstanceIsBounded) {
  // The parent of this process does not leave; the wait ends at its bound.
  ::setenv(kReplacesEnv, std::to_string(::getppid()).c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  AwaitReplacedInstance(std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Without the variable there is nothing to wait for.
  AwaitReplacedInstance(std::chrono::seconds(10));
  EXPECT_EQ(std::getenv(kReplacesEnv), nullptr);
}

}  // namespace
}  // namespace ombrix::tray
