#include "tools/remote_access.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "fake_path.h"
#include "settings.h"
#include "test_root.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using ombrix::testing::FakePath;
using ombrix::testing::TestRoot;

TEST(VncConnection, TextAndArguments) {
  struct Case {
    const char* id;
    const char* host;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"1234", "repeater.example.com", "repeater=ID:1234+repeater.example.com:5500"},
      {"", "10.0.0.1", "repeater=ID:+10.0.0.1:5500"},
      {"12 34", "host", nullptr},
      {"1234", "host -shared", nullptr},
      {"1234\n", "host", nullptr},
      {"1234", "host\t", nullptr},
      {"12\x1b[31m", "host", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto text = vnc::ConnectionText(c.id, c.host);
    if (c.want == nullptr) {
      EXPECT_FALSE(text.ok());
    } else {
      ASSERT_TRUE(text.ok()) << text.error().Text();
      EXPECT_EQ(text.value(), c.want);
    }
  }
  EXPECT_FALSE(vnc::ConnectionText("1", std::string("a\0b", 3)).ok()) << "a NUL is a control";
  EXPECT_EQ(vnc::SessionArguments("repeater=ID:1+h:5500", ":1", "/l/x11vnc.log"),
            (std::vector<std::string>{"-connect", "repeater=ID:1+h:5500", "-nevershared",
                                      "-forever", "-display", ":1", "-o", "/l/x11vnc.log",
                                      "-rfbport", "0", "-rfbportv6", "0"}));
}

// The logs folder is writable by every user: what a user plants at the path is never followed
// and never given away. Runs as root (the owner is changed).
class VncLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    path_ = vnc::LogFilePath();
  }
  static struct stat lstatOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  void expectOwnedRegular(uid_t uid, gid_t gid) const {
    const struct stat st = lstatOf(path_);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
  }

  TestRoot root_;
  std::string path_;
};

TEST_F(VncLogFile, IsCreatedWhenMissingAndOnlyGivenToTheUserWhenPresent) {
  EXPECT_EQ(fs::path(path_).lexically_normal(), root_.Path("logs/x11vnc.log"));
  const mode_t old = ::umask(022);
  ASSERT_TRUE(vnc::PrepareLogFile(path_, 1234, 2345).ok());
  ::umask(old);
  expectOwnedRegular(1234, 2345);
  EXPECT_EQ(lstatOf(path_).st_mode & 07777, 0644u);  // 0666 before the mask
  std::ofstream(path_, std::ios::app) << "sessão anterior\n";
  ASSERT_TRUE(vnc::PrepareLogFile(path_, 1235, 2346).ok());
  expectOwnedRegular(1235, 2346);
  EXPECT_EQ(root_.ReadText("logs/x11vnc.log"), "sessão anterior\n") << "kept, not truncated";
}

TEST_F(VncLogFile, WhatIsPlantedAtThePathIsReplacedNotFollowed) {
  const std::string target = root_.Path("etc/target");
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"symbolic link", [&] { fs::create_symlink(target, path_); }},
      {"dangling link", [&] { fs::create_symlink(root_.Path("etc/none"), path_); }},
      {"hard link", [&] { fs::create_hard_link(target, path_); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0666), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(target, std::ios::trunc) << "do root";
    ::chmod(target.c_str(), 0600);
    fs::remove(path_);
    c.plant();
    ASSERT_TRUE(vnc::PrepareLogFile(path_, 1234, 2345).ok());
    expectOwnedRegular(1234, 2345);
    const struct stat t = lstatOf(target);
    EXPECT_EQ(t.st_uid, 0u);
    EXPECT_EQ(t.st_mode & 07777, 0600u);
    EXPECT_EQ(root_.ReadText("etc/target"), "do root");
    EXPECT_FALSE(fs::exists(root_.Path("etc/none")));
  }
}

TEST_F(VncLogFile, AFolderAtThePathIsAnError) {
  fs::create_directory(path_);
  EXPECT_FALSE(vnc::PrepareLogFile(path_, 1234, 2345).ok());
  EXPECT_TRUE(fs::is_directory(path_));
}

// Install, Uninstall and the check against package managers that only note what they are asked
// (with the arguments and DEBIAN_FRONTEND) and make x11vnc appear or go. Nothing else is on PATH,
// so the machine's own package manager can never be reached.
class VncPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    // "install x11vnc" lays a stand-in x11vnc in the folder; "purge"/"remove" takes it away.
    manager_ = "echo \"$0 $* DEBIAN_FRONTEND=$DEBIAN_FRONTEND\" >> " + calls() +
               "\n"
               "case \"$*\" in\n"
               "  *install*x11vnc) printf '#!/bin/sh\\necho x11vnc: 0.9.16\\n' > " +
               bin() + "/x11vnc; /bin/chmod 755 " + bin() +
               "/x11vnc;;\n"
               "  *remove*|*purge*) /bin/rm -f " +
               bin() +
               "/x11vnc;;\n"
               "esac\n";
  }
  std::string bin() const { return root_.Path("bin-fake"); }
  std::string calls() const { return root_.Path("calls"); }
  std::string recorded() const { return root_.ReadText("calls"); }
  void program(const std::string& name, const std::string& body) const {
    path_.Program(name, body);
  }
  bool installed() const { return fs::exists(bin() + "/x11vnc"); }

  TestRoot root_;
  FakePath path_{root_.Path("bin-fake"), false};
  std::string manager_;
  const inventory::ToolRunner tools_{};
};

TEST_F(VncPackages, InstallWithAptThenYum) {
  program("apt", manager_);
  ASSERT_TRUE(vnc::Install(tools_).ok());
  EXPECT_TRUE(installed());
  EXPECT_EQ(recorded(), bin() + "/apt install --yes x11vnc DEBIAN_FRONTEND=noninteractive\n");
  // Present: nothing more to do.
  ASSERT_TRUE(vnc::Install(tools_).ok());
  EXPECT_EQ(recorded(), bin() + "/apt install --yes x11vnc DEBIAN_FRONTEND=noninteractive\n");
  ASSERT_TRUE(vnc::Uninstall(tools_).ok());
  EXPECT_FALSE(installed());

  fs::remove(calls());
  program("yum", manager_);  // yum is chosen before apt
  ASSERT_TRUE(vnc::Install(tools_).ok());
  EXPECT_EQ(recorded(), bin() + "/yum -y install epel-release DEBIAN_FRONTEND=noninteractive\n" +
                            bin() + "/yum -y install x11vnc DEBIAN_FRONTEND=noninteractive\n");
  ASSERT_TRUE(vnc::Uninstall(tools_).ok());
  EXPECT_FALSE(installed());
  EXPECT_NE(recorded().find("/yum -y remove x11vnc"), std::string::npos);
  const std::string log = root_.TodayLog();
  EXPECT_NE(log.find(" - NOTICE - Instalando x11vnc"), std::string::npos);
  EXPECT_NE(log.find(" - NOTICE - Desinstalando x11vnc"), std::string::npos);
}

TEST_F(VncPackages, FailuresCarryStandardErrorAndTheReason) {
  program("yum", "echo \"$*\" >> " + calls() + "\necho 'Nenhum pacote epel-release' >&2\nexit 1\n");
  Error err = vnc::Install(tools_);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "Nenhum pacote epel-release\n exit status 1");
  EXPECT_EQ(recorded(), "-y install epel-release\n") << "x11vnc is only asked for after epel";
  fs::remove(bin() + "/yum");

  err = vnc::Install(tools_);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "Não foi possível realizar a instalação do x11vnc");
  program("x11vnc", "exit 0\n");
  err = vnc::Uninstall(tools_);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "Não foi possível realizar a desinstalação do x11vnc");
}

TEST_F(VncPackages, CheckInstallationFollowsTheFlag) {
  program("apt", manager_);
  vnc::CheckInstallation(tools_, false, false);
  EXPECT_EQ(recorded(), "") << "absent and not wanted: nothing to do";
  vnc::CheckInstallation(tools_, true, false);
  EXPECT_TRUE(installed());
  vnc::CheckInstallation(tools_, true, false);
  vnc::CheckInstallation(tools_, false, false);
  EXPECT_FALSE(installed());
  EXPECT_EQ(recorded(), bin() + "/apt install --yes x11vnc DEBIAN_FRONTEND=noninteractive\n" +
                            bin() + "/apt purge --yes x11vnc DEBIAN_FRONTEND=noninteractive\n");
  const std::string log = root_.TodayLog();
  EXPECT_NE(log.find(" - DEBUG - Nao esta instalado. Iniciando instalacao"), std::string::npos);
  EXPECT_NE(log.find(" - NOTICE - Removendo VNC, pois ele nao deve estar instalado"),
            std::string::npos);
}

TEST_F(VncPackages, ASecondInstallWhileOneRunsReturnsAtOnce) {
  // The first apt waits until the test lets it go (bounded by the test's own wait).
  program("apt", "echo \"$*\" >> " + calls() + "\ni=0\nwhile [ ! -e " + root_.Path("go") +
                     " ] && [ $i -lt 600 ]; do i=$((i+1)); /bin/sleep 0.05; done\n");
  std::thread first([this] { EXPECT_TRUE(vnc::Install(tools_).ok()); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (recorded().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(recorded(), "install --yes x11vnc\n");
  EXPECT_TRUE(vnc::Install(tools_).ok());
  EXPECT_TRUE(vnc::Uninstall(tools_).ok());
  std::ofstream(root_.Path("go")) << "";
  first.join();
  EXPECT_EQ(recorded(), "install --yes x11vnc\n");
  const std::string log = root_.TodayLog();
  const auto busy = log.find(" - DEBUG - Já existe uma instalação do x11vnc rodando");
  ASSERT_NE(busy, std::string::npos);
  EXPECT_NE(log.find("Já existe uma instalação do x11vnc rodando", busy + 1), std::string::npos);
  // The flag is free again once the first has ended.
  ASSERT_TRUE(vnc::Install(tools_).ok());
  EXPECT_EQ(recorded(), "install --yes x11vnc\ninstall --yes x11vnc\n");
}

TEST_F(VncPackages, WithoutSessionsStopInstancesSignalsNothing) {
  ChildSet sessions;
  EXPECT_EQ(vnc::RunningSessions(sessions), 0u);
  vnc::StopInstances(sessions);
  EXPECT_EQ(root_.TodayLog().find("Finalizando processo do x11vnc"), std::string::npos);
}

TEST_F(VncPackages, StopInstancesEndsTheRunningSessionsOfItsSetAndNothingElse) {
  // A session of the set, one that has ended already, and a child kept in another set.
  auto start = [] {
    auto child = ChildProcess::Start("/bin/sleep", {"sleep", "30"});
    EXPECT_TRUE(child.ok()) << child.error().Text();
    return std::make_shared<ChildProcess>(std::move(child.value()));
  };
  ChildSet sessions, others;
  const auto running = start(), ended = start(), other = start();
  ASSERT_TRUE(ended->Signal(SIGKILL).ok());
  ASSERT_TRUE(ended->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  sessions.Add(running);
  sessions.Add(ended);
  others.Add(other);
  EXPECT_EQ(vnc::RunningSessions(sessions), 1u);

  vnc::StopInstances(sessions);
  // Done when it is gone, ended by the request rather than a kill.
  EXPECT_TRUE(running->Exited());
  ASSERT_TRUE(running->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(running->Snapshot().signal, SIGTERM);
  EXPECT_EQ(vnc::RunningSessions(sessions), 0u);
  EXPECT_FALSE(other->Exited());
  EXPECT_EQ(vnc::RunningSessions(others), 1u);
  EXPECT_NE(root_.TodayLog().find(
                fmt::format("Finalizando processo do x11vnc com PID {}", running->Pid())),
            std::string::npos);
  ASSERT_TRUE(other->Signal(SIGKILL).ok());
  EXPECT_TRUE(other->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

TEST_F(VncPackages, SplashtopDoesNothingHere) {
  program("apt", manager_);
  EXPECT_TRUE(splashtop::Install().ok());
  EXPECT_TRUE(splashtop::Uninstall().ok());
  splashtop::CheckInstallation(tools_, true, false);
  splashtop::CreateConnection("S3cr3t-pwd", "full");
  EXPECT_EQ(recorded(), "");
  EXPECT_FALSE(installed());
  EXPECT_EQ(root_.TodayLog().find("S3cr3t-pwd"), std::string::npos);
}

}  // namespace
}  // namespace ombrix
