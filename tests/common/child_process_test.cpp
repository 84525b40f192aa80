#include "child_process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "test_root.h"
#include "unique_resource.h"

namespace ombrix {
namespace {

TEST(Process, ExitStatusesAndOutput) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    int signal;
    std::string out, err, state;
  } cases[] = {
      {{"sh", "-c", "printf out; printf err >&2"}, 0, 0, "out", "err", "exit status 0"},
      {{"sh", "-c", "exit 3"}, 3, 0, "", "", "exit status 3"},
      {{"sh", "-c", "kill -9 $$"}, -1, 9, "", "", "signal: killed"},
  };
  for (const auto& c : cases) {
    auto r = Exec(c.argv);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->StateText(), c.state);
  }
}

TEST(Process, MissingProgram) {
  auto r = Exec({"ombrix-no-such-program"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("programa não encontrado"), std::string::npos);
}

TEST(Process, TimeoutKillsTheChild) {
  auto r = Exec({"sh", "-c", "echo started; exec sleep 30"},
                {.timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, 9);
  EXPECT_EQ(r->out, "started\n");
}

TEST(Process, TimeoutAlsoBoundsAChildThatClosedItsOutput) {
  auto r = Exec({"sh", "-c", "exec >/dev/null 2>&1; sleep 30"},
                {.timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
}

TEST(Process, OutputIsBoundedAndInputIsFed) {
  auto r = Exec({"sh", "-c", "head -c 100000 /dev/zero"}, {.max_output = 1000});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_EQ(r->out_dropped, 99000u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->exit_code, 0);
  const std::string big(300000, 'x');
  auto cat = Exec({"cat"}, {.input = big});
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->out, big);
}

TEST(Process, OutputHelper) {
  EXPECT_EQ(Output({"echo", "hi"}).value(), "hi\n");
  auto failed = Output({"false"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "exit status 1");
}

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds every wait of these tests; none comes near it when things work.
constexpr auto kBound = 10s;

bool procGone(pid_t pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

TEST(ChildProcess, ExitStatusOutputAndEmptyInput) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code, signal;
    std::string out, err, state;
  } cases[] = {
      {{"/bin/sh", "-c", "printf out; printf err >&2"}, 0, 0, "out", "err", "exit status 0"},
      {{"/bin/sh", "-c", "echo x; exit 3"}, 3, 0, "x\n", "", "exit status 3"},
      {{"/bin/sh", "-c", "kill -9 $$"}, -1, 9, "", "", "signal: killed"},
      // Standard input is empty, not the agent's own.
      {{"/bin/sh", "-c", "cat; echo fim"}, 0, 0, "fim\n", "", "exit status 0"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::Start(c.argv[0], c.argv);
    ASSERT_TRUE(child.ok()) << child.error().Text();
    EXPECT_GT(child->Pid(), 0);
    ASSERT_TRUE(child->WaitUntil(steady_clock::now() + kBound)) << c.argv[2];
    EXPECT_TRUE(child->Ended());
    const ExecResult r = child->Snapshot();
    EXPECT_EQ(r.exit_code, c.exit_code) << c.argv[2];
    EXPECT_EQ(r.signal, c.signal) << c.argv[2];
    EXPECT_EQ(r.out, c.out) << c.argv[2];
    EXPECT_EQ(r.err, c.err) << c.argv[2];
    EXPECT_EQ(r.StateText(), c.state) << c.argv[2];
  }
}

TEST(ChildProcess, SnapshotWhileRunningThenKillThenNoMoreSignals) {
  auto child =
      ChildProcess::Start("/bin/sh", {"sh", "-c", "echo antes; echo erro >&2; exec sleep 20"});
  ASSERT_TRUE(child.ok());
  const auto deadline = steady_clock::now() + kBound;
  while ((child->Snapshot().out != "antes\n" || child->Snapshot().err != "erro\n") &&
         steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(child->Snapshot().out, "antes\n");
  EXPECT_FALSE(child->Ended());
  EXPECT_FALSE(child->WaitUntil(steady_clock::now() + 50ms));
  ASSERT_TRUE(child->Signal(SIGKILL).ok());
  ASSERT_TRUE(child->WaitUntil(steady_clock::now() + kBound));
  EXPECT_EQ(child->Snapshot().StateText(), "signal: killed");
  EXPECT_EQ(child->Snapshot().out, "antes\n");
  // Reaped: the number is free for anyone now, and it is never signalled again.
  Error again = child->Signal(SIGKILL);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.Text(), "processo já encerrado");
}

TEST(ChildProcess, OutputIsBoundedPerStream) {
  auto child = ChildProcess::Start(
      "/bin/sh", {"sh", "-c", "head -c 100000 /dev/zero; head -c 10 /dev/zero >&2"},
      {.max_output = 1000});
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->WaitUntil(steady_clock::now() + kBound));
  const ExecResult r = child->Snapshot();
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_EQ(r.out_dropped, 99000u);
  EXPECT_EQ(r.err.size(), 10u);
  EXPECT_EQ(r.err_dropped, 0u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ChildProcess, DroppedHandleDoesNotWaitAndLeavesNoZombie) {
  pid_t pid = -1;
  const auto before = steady_clock::now();
  {
    auto child = ChildProcess::Start("/bin/sh", {"sh", "-c", "exec sleep 20"});
    ASSERT_TRUE(child.ok());
    pid = child->Pid();
    ASSERT_TRUE(child->Signal(SIGKILL).ok());
  }
  EXPECT_LT(steady_clock::now() - before, kBound);
  // The helper still reaps it: its /proc entry goes away (a zombie would keep it).
  const auto deadline = steady_clock::now() + kBound;
  while (!procGone(pid) && steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(procGone(pid));
}

TEST(ChildProcess, StartFailures) {
  testing::TestRoot root;
  const std::string no_interpreter = root.Path("sem-interpretador.sh");
  std::ofstream(no_interpreter) << "echo oi\n";
  ASSERT_EQ(::chmod(no_interpreter.c_str(), 0755), 0);
  struct Case {
    std::string path, want;
  } cases[] = {
      {no_interpreter, "exec " + no_interpreter + ": Exec format error"},
      {root.Path("nao-existe"), "exec " + root.Path("nao-existe") + ": No such file or directory"},
      {root.Path("etc/conf.json"), "exec " + root.Path("etc/conf.json") + ": Permission denied"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::Start(c.path, {c.path});
    ASSERT_FALSE(child.ok()) << c.path;
    EXPECT_EQ(child.error().Text(), c.want);
  }
}

// The descriptor numbers a process holds.
std::set<int> descriptorsOf(pid_t pid) {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

// Every way a child is started hands it its three standard streams and nothing else of ours:
// not even a descriptor opened without close-on-exec, as libraries open their sockets. A root
// agent's socket in a user's program is the agent's power in that user's hands.
TEST(ChildProcess, ChildrenHoldOnlyTheirStandardStreams) {
  // Planted as a library would: no close-on-exec.
  UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(socket_fd.valid());
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  UniqueFd pipe_r(raw[0]), pipe_w(raw[1]);
  testing::TestRoot root;
  ::chmod(root.Root().c_str(), 0711);  // the child of another user notes its pid there too

  struct Case {
    const char* name;
    std::function<Result<pid_t>(const std::string& pid_file)> start;
  };
  std::vector<std::shared_ptr<ChildProcess>> handles;
  // A started child execs sleep once it has noted its pid, so what it holds is what it was given.
  const auto keep = [&handles](Result<ChildProcess> child) -> Result<pid_t> {
    if (!child.ok()) return child.error();
    handles.push_back(std::make_shared<ChildProcess>(std::move(child.value())));
    return handles.back()->Pid();
  };
  const std::string noted = R"(echo $$ > "$0"; exec sleep 30)";
  std::vector<Case> cases = {
      {"posix_spawn",
       [&](const std::string& f) {
         return keep(ChildProcess::Start("/bin/sh", {"sh", "-c", noted, f}));
       }},
      {"posix_spawn with input and one stream",
       [&](const std::string& f) {
         return keep(ChildProcess::Start("/bin/sh", {"sh", "-c", noted, f},
                                         {.input = "x", .merge_stderr = true}));
       }},
      {"detached",
       [&](const std::string& f) -> Result<pid_t> {
         if (Error e = StartDetached("/bin/sh", {"sh", "-c", noted, f}); !e.ok()) return e;
         return 0;
       }},
      {"detached, quiet, own group",
       [&](const std::string& f) -> Result<pid_t> {
         Error e =
             StartDetached("/bin/sh", {"sh", "-c", noted, f}, {.own_group = true, .quiet = true});
         if (!e.ok()) return e;
         return 0;
       }},
  };
  // Another user's credentials take the fork path; only root may give them.
  if (::geteuid() == 0) {
    cases.push_back({"fork as another user", [&](const std::string& f) {
                       return keep(ChildProcess::Start(
                           "/bin/sh", {"sh", "-c", noted, f},
                           {.credentials = Credentials{.uid = 65534, .gid = 65534}}));
                     }});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string pid_file = root.Path("pid." + std::to_string(i));
    std::ofstream(pid_file).close();
    ::chmod(pid_file.c_str(), 0666);
    auto started = c.start(pid_file);
    ASSERT_TRUE(started.ok()) << c.name << ": " << started.error().Text();
    pid_t pid = 0;
    std::string exe;
    for (int n = 0; n < 400 && exe.find("sleep") == std::string::npos; ++n) {
      std::this_thread::sleep_for(10ms);
      const std::string text = root.ReadText("pid." + std::to_string(i));
      if (text.empty()) continue;
      pid = std::stoi(text);
      std::error_code ec;
      exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    }
    ASSERT_NE(exe.find("sleep"), std::string::npos) << c.name;
    // The loader opens the libraries of sleep for a moment after the exec; what was given to the
    // child stays.
    std::set<int> held = descriptorsOf(pid);
    for (int n = 0; n < 100 && held != std::set<int>{0, 1, 2}; ++n) {
      std::this_thread::sleep_for(20ms);
      held = descriptorsOf(pid);
    }
    EXPECT_EQ(held, (std::set<int>{0, 1, 2})) << c.name;
    ::kill(pid, SIGKILL);
    if (started.value() == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);  // a detached child is still ours to reap
    }
  }
}

// Running and not a zombie: a zombie runs nothing any more.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A program that leaves a process behind holding its output: the run ends with the program (its
// outcome), or with the time-out, which ends the grandchild as well.
TEST(Process, BoundsHoldWithAGrandchild) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::chrono::milliseconds> timeout;
    bool timed_out;
    int exit_code;
    bool grandchild_lives_on;
  } cases[] = {
      {"time-out while a grandchild runs", "sleep 30 & echo $!; sleep 100", 500ms, true, -1, false},
      {"exits without a bound", "sleep 30 & echo $!; exit 4", std::nullopt, false, 4, true},
      {"exits within its bound", "sleep 30 & echo $!", 20s, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = steady_clock::now();
    auto r = Exec({"sh", "-c", c.script}, {.timeout = c.timeout});
    const auto took = steady_clock::now() - start;
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Far below the grandchild's 30 seconds: only the bound and the short drain count.
    EXPECT_LT(took, kBound);
    EXPECT_EQ(r->timed_out, c.timed_out);
    EXPECT_EQ(r->exit_code, c.exit_code);
    ASSERT_FALSE(r->out.empty());
    const pid_t grandchild = std::stoi(r->out);
    if (c.grandchild_lives_on) {
      EXPECT_TRUE(running(grandchild));
      ::kill(grandchild, SIGKILL);
    }
    EXPECT_TRUE(testing::Eventually([&] { return !running(grandchild); }));
  }
}

TEST(ChildProcess, OwnGroupIsSignalledAfterItsLeaderEnded) {
  auto child =
      ChildProcess::Start("/bin/sh", {"sh", "-c", "sleep 30 & echo $!"}, {.own_group = true});
  ASSERT_TRUE(child.ok());
  // The leader's end is known although the grandchild still holds the output.
  ASSERT_TRUE(child->WaitExitedUntil(steady_clock::now() + kBound));
  EXPECT_TRUE(child->Exited());
  EXPECT_EQ(child->Snapshot().exit_code, 0);
  ASSERT_TRUE(testing::Eventually([&] { return !child->Snapshot().out.empty(); }));
  const pid_t grandchild = std::stoi(child->Snapshot().out);
  EXPECT_TRUE(running(grandchild));
  EXPECT_FALSE(child->Ended());
  // The group is still ours to signal, and the streams close once it is gone.
  EXPECT_TRUE(child->SignalGroup(SIGKILL).ok());
  EXPECT_TRUE(child->WaitUntil(steady_clock::now() + kBound));
  EXPECT_TRUE(testing::Eventually([&] { return !running(grandchild); }));

  // A child in the agent's group has no group to signal.
  auto plain = ChildProcess::Start("/bin/sh", {"sh", "-c", "exit 0"});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->SignalGroup(SIGTERM).Text(), "o processo não tem um grupo próprio");
  EXPECT_TRUE(plain->WaitUntil(steady_clock::now() + kBound));
}

// PATH as the shell reads it: entries in order, an empty entry for the current folder, and only
// regular files that may be run.
TEST(Process, LookPathFollowsPathEntriesInOrder) {
  testing::TestRoot root;
  for (const char* dir : {"a", "b", "cwd", "a/prog-dir"}) {
    std::filesystem::create_directories(root.Path(dir));
  }
  auto file = [&](const std::string& rel, mode_t mode) {
    std::ofstream(root.Path(rel)) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(root.Path(rel).c_str(), mode), 0);
  };
  file("a/tool", 0755);
  file("b/tool", 0755);
  file("a/plain", 0644);
  file("b/plain", 0755);
  file("cwd/here", 0755);
  const char* saved = std::getenv("PATH");
  const std::string old_path = saved ? saved : "";
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(root.Path("cwd"));
  const std::string a = root.Path("a"), b = root.Path("b");
  struct Case {
    std::string path, name;
    std::optional<std::string> found;
  } cases[] = {
      {a + ":" + b, "tool", a + "/tool"},
      {b + ":" + a, "tool", b + "/tool"},
      {a + ":" + b, "plain", b + "/plain"},  // not executable in a
      {a, "prog-dir", std::nullopt},         // a folder is not a program
      {a + ":" + b, "none", std::nullopt},
      {":" + a, "here", "./here"},  // leading, trailing and inner empty entries: "."
      {a + ":", "here", "./here"},
      {a + "::" + b, "here", "./here"},
      {a, "here", std::nullopt},
      {a, b + "/tool", b + "/tool"},  // a name with a slash is not looked up
  };
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(LookPath(c.name), c.found) << c.path << " " << c.name;
  }
  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::current_path(old_cwd);
}

TEST(Process, SignalNames) {
  EXPECT_EQ(SignalName(15), "terminated");
  EXPECT_EQ(SignalName(2), "interrupt");
  EXPECT_EQ(SignalName(9), "killed");
}

// No thread for the output's collector (every new thread asks for a stack larger than the address
// space): the child that was started is ended and reaped, and the start reports it instead of
// throwing. In a child process of its own, whose outcome is its exit status.
TEST(Process, StartWithoutAThreadForTheCollectorEndsTheChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (pthread_attr_setstacksize(&attr, size_t{1} << 47) != 0) ::_exit(10);
        if (pthread_setattr_default_np(&attr) != 0) ::_exit(11);
        std::optional<Result<ChildProcess>> started;
        try {
          started.emplace(ChildProcess::Start("/bin/sleep", {"sleep", "30"}));
        } catch (...) {
          ::_exit(12);
        }
        if (started->ok()) ::_exit(13);
        // Reaped already: no child is left to wait for.
        if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) ::_exit(14);
        std::fprintf(stderr, "%s\n", started->error().Text().c_str());
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "exec /bin/sleep: sem thread para coletar a saída");
}

}  // namespace
}  // namespace ombrix
