#include "actions/scripts/script_run.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database.h"
#include "dev_service.h"
#include "eventually.h"
#include "files.h"
#include "test_root.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Bounds every wait of these tests; none comes near it when things work.
constexpr auto kBound = 15s;

constexpr const char kUpdatePath[] = "script_action_update";

bool alive(pid_t pid) {
  // A zombie counts as gone: it runs nothing any more.
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

class ScriptActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev_.Up());
    root_.WriteConf(fmt::format(R"({{"host": "127.0.0.1", "port": {}, "ssl": false, "client_id": 3,
      "id": 17, "uuid": "u-17", "org_id": 4, "token": "conf-token", "log_level": 6}})",
                                dev_.Port()));
    CloseDB();
    ASSERT_TRUE(OpenDB(DBAccess::ReadWrite).ok());
    ASSERT_TRUE(CreateTables().ok());
  }
  void TearDown() override {
    for (auto& t : threads_) t.join();
    CloseDB();
  }

  // The update records that reached the server, oldest first, with their raw bodies.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const auto& r : dev_.Requests()) {
      if (r["target"].get<std::string>().find(kUpdatePath) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  std::vector<Json> updates() const {
    std::vector<Json> out;
    for (const auto& r : requests()) out.push_back(r["json"]);
    return out;
  }
  // The last update received for an id.
  Json updateOf(int64_t id) const {
    Json found;
    for (const auto& u : updates()) {
      if (u["script_action_id"] == id) found = u;
    }
    return found;
  }
  Json run(int64_t id, const std::string& name, const std::string& type, const std::string& body,
           const std::string& limit) {
    actions_.Run(id, name, type, body, limit);
    return updateOf(id);
  }
  // Starts a run in a thread of its own, joined at the end of the test.
  void runInBackground(int64_t id, const std::string& name, const std::string& body,
                       const std::string& limit) {
    threads_.emplace_back([=, this] { actions_.Run(id, name, "sh", body, limit); });
  }
  int64_t recordedPid(int64_t id) {
    auto pid = GetScriptActionPID(id);
    EXPECT_TRUE(pid.ok());
    return pid.ok() ? pid.value() : -1;
  }
  std::string scripts() const { return GetPaths().ScriptsDir; }

  testing::TestRoot root_;
  testing::DevService dev_{root_.Root()};
  ScriptUpdateQueue queue_{RetryPolicy{.first_pause = 100ms,
                                       .max_pause = 400ms,
                                       .max_attempts = 20,
                                       .max_age = std::chrono::minutes(10)},
                           publishScriptActionUpdate};
  // A limit that cannot be read gives 1 second here, so that running it out stays quick.
  ScriptActions actions_{queue_, 1s};
  std::vector<std::thread> threads_;
};

TEST_F(ScriptActionTest, OutcomesOfRealScripts) {
  const std::string file = ScriptFile(scripts(), "caso", "sh");
  struct Case {
    std::string type, body, limit, status, log;
  } cases[] = {
      // The log is standard output exactly, one line feed, standard error exactly.
      {"sh", "#!/bin/sh\nprintf 'saída 1\\nsaída 2\\n'\necho 'erro <&>' >&2\n", "10", "success",
       "saída 1\nsaída 2\n\nerro <&>\n"},
      {"sh", "#!/bin/sh\necho parcial\nexit 3\n", "10", "error", "parcial\n\n\nexit status 3"},
      {"sh", "#!/bin/sh\nkill -TERM $$\n", "10", "error", "\n\nsignal: terminated"},
      // Only the type "sh" runs; nothing is written or started for another.
      {"bash", "#!/bin/bash\necho nunca\n", "10", "error",
       "\n\nScript type not supported by OS linux"},
      // Without an interpreter line the kernel cannot start the file; no shell steps in.
      {"sh", "echo sem interpretador\n", "10", "error", "\n\nexec " + file + ": Exec format error"},
      // A limit that cannot be read does not stop a quick script, nor show in its log.
      {"sh", "#!/bin/sh\necho ok\n", "abc", "success", "ok\n\n"},
      {"sh", "#!/bin/sh\necho ok\n", "+5", "success", "ok\n\n"},
  };
  int64_t id = 100;
  for (const auto& c : cases) {
    ++id;
    const Json u = run(id, "caso", c.type, c.body, c.limit);
    ASSERT_TRUE(u.is_object()) << c.body;
    EXPECT_EQ(u["script_action_status"], c.status) << c.body;
    EXPECT_EQ(u["script_action_log"], c.log) << c.body;
    EXPECT_EQ(u["script_action_id"], id);
    EXPECT_EQ(recordedPid(id), 0) << "the running row is removed after the run";
  }
  EXPECT_FALSE(FileExist(ScriptFile(scripts(), "caso", "bash")));
  // The file goes after the run; the folder stays, root's alone.
  EXPECT_FALSE(FileExist(file));
  struct stat st {};
  ASSERT_EQ(::stat(scripts().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A script's body carries the technician's secrets: while it runs, its file and folder are
// root's alone, and once the last run of a name has ended nothing of it is left.
TEST_F(ScriptActionTest, ScriptFilesAreRootsAloneAndGoAfterTheirRun) {
  const Json u =
      run(150, "modos", "sh", "#!/bin/sh\nstat -c '%a %u' \"$0\" \"$(dirname \"$0\")\"\n", "10");
  EXPECT_EQ(u["script_action_log"], fmt::format("700 {0}\n700 {0}\n\n", ::geteuid()));
  EXPECT_FALSE(FileExist(ScriptFile(scripts(), "modos", "sh")));

  // Two runs of one name: the file stays while either runs, and goes with the last.
  runInBackground(151, "longo", "#!/bin/sh\nsleep 1\n[ -f \"$0\" ] && echo presente\n", "10");
  ASSERT_TRUE(testing::Eventually([&] { return recordedPid(151) > 0; }));
  const Json quick = run(152, "longo", "sh", "#!/bin/sh\necho rapido\n", "10");
  EXPECT_EQ(quick["script_action_log"], "rapido\n\n");
  ASSERT_TRUE(testing::Eventually([&] { return updateOf(151).is_object(); }));
  EXPECT_EQ(updateOf(151)["script_action_log"], "presente\n\n");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(scripts()))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{});
}

// At start the folder of an earlier installation is made root's alone and emptied of the bodies
// it kept; a link in place of the folder is not followed.
TEST_F(ScriptActionTest, StartUpCorrectsTheScriptsFolder) {
  std::filesystem::create_directories(scripts() + "/sub");
  for (const char* name : {"backup.sh", "limpeza.sh"}) {
    std::ofstream(scripts() + "/" + name) << "#!/bin/sh\necho segredo\n";
    ::chmod((scripts() + "/" + name).c_str(), 0755);
  }
  ::chmod(scripts().c_str(), 0755);
  ASSERT_TRUE(PrepareScriptsDir(scripts()).ok());
  struct stat st {};
  ASSERT_EQ(::stat(scripts().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(scripts()))
    left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"sub"});

  // No folder: nothing to do. A link in its place: refused, its target untouched.
  std::filesystem::remove_all(scripts());
  EXPECT_TRUE(PrepareScriptsDir(scripts()).ok());
  const std::string elsewhere = root_.Path("outra");
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere + "/arquivo") << "x";
  ::chmod(elsewhere.c_str(), 0755);
  std::string link = scripts();
  while (link.back() == '/') link.pop_back();
  std::filesystem::create_directory_symlink(elsewhere, link);
  EXPECT_FALSE(PrepareScriptsDir(scripts()).ok());
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(FileExist(elsewhere + "/arquivo"));
}

TEST_F(ScriptActionTest, UpdateRecordAndLogLines) {
  const Json u = run(42, "registro", "sh", "#!/bin/sh\necho oi\n", "10");
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "//equipment/script_action_update.json");
  // The record and the authentication fields, nothing else.
  std::vector<std::string> keys;
  for (const auto& [k, v] : u.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"client_id", "equipment_id", "equipment_uuid", "name",
                                      "org_id", "script_action_finish_date", "script_action_id",
                                      "script_action_log", "script_action_status", "token"}));
  EXPECT_TRUE(u["script_action_id"].is_number_integer());
  const std::string date = u["script_action_finish_date"];
  EXPECT_TRUE(
      std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])?)")))
      << date;

  const std::string log = root_.TodayLog();
  for (const char* line :
       {"Iniciando a execução do script \"registro.sh\" com o ID de ação 42",
        "Ação de script 42 finalizada com o status success", "Log da Ação de script 42: ",
        "Informações que serão enviados para o sistema referente a ação de script 42: "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(ScriptActionTest, TimeLimits) {
  struct Case {
    std::string limit, log;
  } cases[] = {
      // Killed at the limit; the log holds what was written until then.
      {"1", "antes\n\n"},
      // 0 and less expire at once.
      {"0", ""},
      {"-3", ""},
      // A limit that cannot be read runs out at the default, and says why at the end.
      {"abc", "antes\n\n\nleitura do tempo limite \"abc\": sintaxe inválida"},
  };
  int64_t id = 200;
  for (const auto& c : cases) {
    ++id;
    const auto before = steady_clock::now();
    const Json u = run(id, "demorado", "sh", "#!/bin/sh\necho antes\nexec sleep 20\n", c.limit);
    EXPECT_LT(steady_clock::now() - before, kBound) << c.limit;
    EXPECT_EQ(u["script_action_status"], "timeout") << c.limit;
    const std::string log = u["script_action_log"];
    if (c.log.empty()) {
      // Killed right after the start: whatever it managed to write, and no error text.
      EXPECT_TRUE(log == "\n" || log == "antes\n\n") << c.limit << ": " << log;
    } else {
      EXPECT_EQ(log, c.log) << c.limit;
    }
    EXPECT_EQ(recordedPid(id), 0);
  }
}

TEST_F(ScriptActionTest, TimedOutScriptIsKilled) {
  // The script records its own process id, so the test can see that it is gone.
  const std::string pid_file = root_.Path("pid");
  const Json u =
      run(250, "pid", "sh", fmt::format("#!/bin/sh\necho $$ > {}\nexec sleep 20\n", pid_file), "1");
  EXPECT_EQ(u["script_action_status"], "timeout");
  const pid_t pid = std::stoi(ReadFile(pid_file).value());
  EXPECT_TRUE(testing::Eventually([&] { return !alive(pid); }));
}

// Scripts that leave a process in the background. The outcome is the interpreter's, reported as
// soon as it has ended; a cancel or a time-out ends the background process with it.
TEST_F(ScriptActionTest, ScriptsWithBackgroundChildren) {
  struct Case {
    const char* name;
    std::string limit;
    bool cancel;
    std::string status;
    std::string log;
    bool child_lives_on;  // a script that ended by itself may leave it running
  } cases[] = {
      {"background child", "30", false, "success", "fim\n\n", true},
      {"cancel with a child", "30", true, "error", "\n\nsignal: killed", false},
      {"time-out with a child", "1", false, "timeout", "\n", false},
  };
  int64_t id = 260;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const std::string child_file = root_.Path(fmt::format("child-{}", id));
    const std::string shell_file = root_.Path(fmt::format("shell-{}", id));
    // The background child keeps the script's output open; the script then waits for it only
    // when it is to be cancelled or run out of time.
    const std::string tail = c.child_lives_on ? "echo fim\n" : "wait\n";
    runInBackground(
        id, "fundo",
        fmt::format("#!/bin/sh\nsleep 600 &\necho $! > {}.tmp && mv {}.tmp {}\n"
                    "echo $$ > {}.tmp && mv {}.tmp {}\n{}",
                    child_file, child_file, child_file, shell_file, shell_file, shell_file, tail),
        c.limit);
    ASSERT_TRUE(
        testing::Eventually([&] { return FileExist(child_file) && FileExist(shell_file); }));
    const pid_t child = std::stoi(ReadFile(child_file).value());
    const pid_t shell = std::stoi(ReadFile(shell_file).value());
    if (c.cancel) {
      ASSERT_TRUE(testing::Eventually([&] { return recordedPid(id) == shell; }));
      actions_.Cancel(id);
    }
    ASSERT_TRUE(testing::Eventually([&] { return updateOf(id).is_object(); }));
    const Json u = updateOf(id);
    EXPECT_EQ(u["script_action_status"], c.status);
    EXPECT_EQ(u["script_action_log"], c.log);
    // The row goes once the post has returned, a moment after the server received it.
    EXPECT_TRUE(testing::Eventually([&] { return recordedPid(id) == 0; }));
    EXPECT_FALSE(alive(shell));
    if (c.child_lives_on) {
      EXPECT_TRUE(alive(child));
      ::kill(child, SIGKILL);
    }
    EXPECT_TRUE(testing::Eventually([&] { return !alive(child); }));
  }
}

// An update's restart waits for the running scripts to report, bounded by their limits and by
// the wait it is given.
TEST_F(ScriptActionTest, UpdateDuringARunningScript) {
  // Nothing runs: no wait.
  EXPECT_TRUE(actions_.WaitForRuns(0s));

  runInBackground(650, "durante", "#!/bin/sh\nsleep 1\necho terminou\n", "30");
  ASSERT_TRUE(testing::Eventually([&] { return recordedPid(650) > 0; }));
  EXPECT_TRUE(actions_.WaitForRuns(kBound));
  // The outcome reached the server before the wait ended.
  const Json u = updateOf(650);
  ASSERT_TRUE(u.is_object());
  EXPECT_EQ(u["script_action_status"], "success");
  EXPECT_EQ(u["script_action_log"], "terminou\n\n");

  // A script that outlasts the wait's bound: the restart goes ahead without it.
  runInBackground(651, "longo", "#!/bin/sh\nexec sleep 20\n", "30");
  ASSERT_TRUE(testing::Eventually([&] { return recordedPid(651) > 0; }));
  const auto before = steady_clock::now();
  EXPECT_FALSE(actions_.WaitForRuns(300ms));
  EXPECT_GE(steady_clock::now() - before, 300ms);
  EXPECT_FALSE(updateOf(651).is_object());
  actions_.Cancel(651);
  ASSERT_TRUE(testing::Eventually([&] { return updateOf(651).is_object(); }));
}

// Rows of scripts an earlier run of the agent left running: each reports an interrupted run
// through the queue, and the rows go.
TEST_F(ScriptActionTest, RowsLeftByARestartReportAnInterruptedRun) {
  ASSERT_TRUE(UpsertScriptAction(701, 4242).ok());
  ASSERT_TRUE(UpsertScriptAction(702, 4343).ok());
  ASSERT_TRUE(ReportInterruptedScripts(queue_).ok());
  auto left = ListScriptActions();
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
  for (const int64_t id : {701, 702}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(testing::Eventually([&] { return updateOf(id).is_object(); }));
    const Json u = updateOf(id);
    EXPECT_EQ(u["script_action_status"], "error");
    EXPECT_EQ(u["script_action_log"], "\n\ninterrompido por um reinício do agente");
    EXPECT_TRUE(u["script_action_finish_date"].is_string());
    EXPECT_NE(root_.TodayLog().find(
                  fmt::format("Ação de script {} interrompida por um reinício do agente", id)),
              std::string::npos);
  }
  ASSERT_TRUE(testing::Eventually([&] { return queue_.Pending().ok() && *queue_.Pending() == 0; }));
  // Nothing left: a second start reports nothing more.
  const size_t before = requests().size();
  ASSERT_TRUE(ReportInterruptedScripts(queue_).ok());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests().size(), before);
}

// A start that ended after it queued the report of a row but before it removed the row: the
// next start removes the row without queueing the report a second time.
TEST_F(ScriptActionTest, AnInterruptedRunIsQueuedOnceAcrossStarts) {
  ScriptUpdateQueue held({.first_pause = 1h}, publishScriptActionUpdate);
  const Json record = {{"script_action_id", 760},
                       {"script_action_status", "error"},
                       {"script_action_log", "\n\ninterrompido por um reinício do agente"},
                       {"script_action_finish_date", "2024-03-05 10:00:00"}};
  ASSERT_TRUE(held.Add(760, record).ok());
  ASSERT_TRUE(UpsertScriptAction(760, 4444).ok());
  ASSERT_TRUE(UpsertScriptAction(761, 4545).ok());
  ASSERT_TRUE(ReportInterruptedScripts(held).ok());
  auto left = ListScriptActions();
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
  // 760 once, and 761 newly queued.
  EXPECT_EQ(held.Pending().value(), 2);
  EXPECT_TRUE(held.Holds(761).value());
  EXPECT_FALSE(held.Holds(762).value());
}

// The running row stays until the outcome reached the server: an agent that ends during the
// post finds the row at its next start and reports the run, instead of losing it.
TEST_F(ScriptActionTest, TheRowStaysUntilTheOutcomeIsPosted) {
  const std::string marker = root_.Path("ended");
  dev_.Script({{"path", "/equipment/script_action_update.json"}, {"delay_ms", 1500}, {"times", 1}});
  runInBackground(720, "lento", "#!/bin/sh\necho > " + marker + "\n", "30");
  ASSERT_TRUE(testing::Eventually([&] { return FileExist(marker); }));
  // The post is held at the server for 1.5 s after the script ended.
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(recordedPid(720), 0);
  ASSERT_TRUE(testing::Eventually([&] { return updateOf(720).is_object(); }));
  EXPECT_EQ(updateOf(720)["script_action_status"], "success");
  ASSERT_TRUE(testing::Eventually([&] { return recordedPid(720) == 0; }));
}

TEST_F(ScriptActionTest, NamesStayInTheScriptsFolder) {
  struct Case {
    std::string name, file;
  } cases[] = {
      {"backup", "backup.sh"}, {"../../../../etc/ombrix-evil", "ombrix-evil.sh"},
      {"/tmp/abs", "abs.sh"},  {"pasta/", "pasta.sh"},
      {"..", "...sh"},         {"", "..sh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScriptFile("/opt/ombrix/data//scripts/", c.name, "sh"),
              "/opt/ombrix/data//scripts//" + c.file);
  }
  // A real run of a name that tries to leave: the script says where it lives.
  const Json u = run(300, "../../../etc/fora", "sh", "#!/bin/sh\necho \"$0\"\n", "10");
  EXPECT_EQ(u["script_action_status"], "success");
  const std::string file = scripts() + "/fora.sh";
  EXPECT_EQ(u["script_action_log"], file + "\n\n");
  EXPECT_FALSE(std::filesystem::exists(root_.Path("etc/fora.sh")));
  EXPECT_FALSE(std::filesystem::exists("/etc/fora.sh"));
  // Nothing is left behind (no temporary files; the script itself goes after its run).
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(scripts()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{});
}

TEST_F(ScriptActionTest, CancelDuringTheRun) {
  runInBackground(400, "cancelar", "#!/bin/sh\necho começou\nexec sleep 20\n", "30");
  // The running row appears once the script has started, with its real process id.
  ASSERT_TRUE(testing::Eventually([&] { return recordedPid(400) > 0; }));
  const pid_t pid = static_cast<pid_t>(recordedPid(400));
  EXPECT_TRUE(alive(pid));
  // Let it write before it is killed, so its output is known.
  std::this_thread::sleep_for(200ms);
  actions_.Cancel(400);
  ASSERT_TRUE(testing::Eventually([&] { return updateOf(400).is_object(); }));
  const Json u = updateOf(400);
  EXPECT_EQ(u["script_action_status"], "error");
  EXPECT_EQ(u["script_action_log"], "começou\n\n\nsignal: killed");
  EXPECT_TRUE(testing::Eventually([&] { return recordedPid(400) == 0; }));
  EXPECT_FALSE(alive(pid));
  EXPECT_NE(root_.TodayLog().find(fmt::format("Cancelando a ação de script 400 com PID {}", pid)),
            std::string::npos);

  // A cancel for an id that runs nothing signals nothing and reports nothing to the server.
  const size_t before = requests().size();
  actions_.Cancel(400);
  actions_.Cancel(999);
  EXPECT_EQ(requests().size(), before);
}

TEST_F(ScriptActionTest, RowLeftByAnEarlierAgentSignalsNothing) {
  // The number in a stale row now belongs to some unrelated process: here one of the test's.
  auto bystander = ChildProcess::Start("/bin/sh", {"sh", "-c", "exec sleep 20"});
  ASSERT_TRUE(bystander.ok());
  ASSERT_TRUE(UpsertScriptAction(500, bystander->Pid()).ok());
  actions_.Cancel(500);
  // Still running: give a wrong signal time to land before looking.
  EXPECT_FALSE(bystander->WaitUntil(steady_clock::now() + 300ms));
  EXPECT_EQ(bystander->Snapshot().signal, 0);
  EXPECT_NE(root_.TodayLog().find(
                fmt::format("A ação de script 500 com PID {} não foi iniciada", bystander->Pid())),
            std::string::npos);
  ASSERT_TRUE(bystander->Signal(SIGKILL).ok());
  EXPECT_TRUE(bystander->WaitUntil(steady_clock::now() + kBound));
}

TEST_F(ScriptActionTest, ARunsRowDoesNotLetACancelReachAReusedNumber) {
  // The row of a live run points at another process than the run's own child (as when the row
  // was rewritten): the cancel must not signal that other process.
  auto bystander = ChildProcess::Start("/bin/sh", {"sh", "-c", "exec sleep 20"});
  ASSERT_TRUE(bystander.ok());
  runInBackground(510, "vizinho", "#!/bin/sh\nexec sleep 1\n", "10");
  ASSERT_TRUE(testing::Eventually([&] { return recordedPid(510) > 0; }));
  ASSERT_TRUE(UpsertScriptAction(510, bystander->Pid()).ok());
  actions_.Cancel(510);
  EXPECT_FALSE(bystander->WaitUntil(steady_clock::now() + 300ms));
  ASSERT_TRUE(bystander->Signal(SIGKILL).ok());
  EXPECT_TRUE(bystander->WaitUntil(steady_clock::now() + kBound));
  ASSERT_TRUE(testing::Eventually([&] { return updateOf(510).is_object(); }));
  EXPECT_EQ(updateOf(510)["script_action_status"], "success");
}

TEST_F(ScriptActionTest, TwoScriptsAtOnce) {
  runInBackground(601, "primeiro", "#!/bin/sh\necho um\nsleep 0.5\necho um-fim\n", "10");
  runInBackground(602, "segundo", "#!/bin/sh\necho dois\nsleep 0.5\necho dois-fim >&2\n", "10");
  ASSERT_TRUE(testing::Eventually([&] { return recordedPid(601) > 0 && recordedPid(602) > 0; }));
  EXPECT_NE(recordedPid(601), recordedPid(602));
  ASSERT_TRUE(testing::Eventually([&] { return updates().size() == 2; }));
  EXPECT_EQ(updateOf(601)["script_action_log"], "um\num-fim\n\n");
  EXPECT_EQ(updateOf(602)["script_action_log"], "dois\n\ndois-fim\n");
}

TEST_F(ScriptActionTest, SameNameRunsEachRunTheirOwnBody) {
  // The first is still reading its file when the second arrives with a new body for the same name.
  runInBackground(701, "mesmo", "#!/bin/sh\necho primeiro-1\nsleep 1\necho primeiro-2\n", "10");
  ASSERT_TRUE(testing::Eventually([&] { return recordedPid(701) > 0; }));
  std::this_thread::sleep_for(200ms);
  const Json second = run(702, "mesmo", "sh", "#!/bin/sh\necho segundo\n", "10");
  EXPECT_EQ(second["script_action_log"], "segundo\n\n");
  ASSERT_TRUE(testing::Eventually([&] { return updateOf(701).is_object(); }));
  EXPECT_EQ(updateOf(701)["script_action_log"], "primeiro-1\nprimeiro-2\n\n");

  // Many at once: every run starts the body it was given.
  for (int i = 0; i < 8; ++i) {
    runInBackground(710 + i, "mesmo", fmt::format("#!/bin/sh\necho corpo-{}\n", i), "10");
  }
  ASSERT_TRUE(testing::Eventually([&] { return updates().size() == 10; }));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(updateOf(710 + i)["script_action_log"], fmt::format("corpo-{}\n\n", i)) << i;
  }
}

TEST_F(ScriptActionTest, FloodedOutputIsCut) {
  const Json u = run(800, "enchente", "sh",
                     "#!/bin/sh\nhead -c 9437184 /dev/zero | tr '\\0' a\necho erro >&2\n", "30");
  EXPECT_EQ(u["script_action_status"], "success");
  const std::string log = u["script_action_log"];
  const std::string note = "\n[saída cortada: 1048576 bytes descartados]";
  ASSERT_EQ(log.size(), kScriptOutputLimit + note.size() + std::string("\nerro\n").size());
  EXPECT_EQ(log.substr(0, kScriptOutputLimit), std::string(kScriptOutputLimit, 'a'));
  EXPECT_EQ(log.substr(kScriptOutputLimit), note + "\nerro\n");
}

TEST_F(ScriptActionTest, UpdateIsPostedAgainOnceTheServerIsBack) {
  dev_.Script({{"path", "/equipment/script_action_update.json"}, {"status", 500}, {"times", 3}});
  const Json first = run(900, "reenvio", "sh", "#!/bin/sh\necho resultado\n", "10");
  EXPECT_EQ(first["script_action_status"], "success");
  EXPECT_NE(root_.TodayLog().find(
                "Ocorreu um erro ao enviar a atualização da acao de script 900 para o servidor: "),
            std::string::npos);
  // Three refusals, then the fourth post is taken and the update leaves the queue.
  ASSERT_TRUE(
      testing::Eventually([&] { return requests().size() == 4 && queue_.Pending().value() == 0; }));
  const auto reqs = requests();
  // The server sees the very record of the first post.
  for (const auto& r : reqs) EXPECT_EQ(r["body"], reqs[0]["body"]);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(requests().size(), 4u);
}

TEST_F(ScriptActionTest, PendingUpdatesSurviveARestart) {
  const Json record = {{"script_action_id", 950},
                       {"script_action_status", "success"},
                       {"script_action_log", "saída\n\n"},
                       {"script_action_finish_date", "2024-03-05 10:00:00.5"}};
  {
    // An agent that stops before its first retry.
    ScriptUpdateQueue before_stop({.first_pause = 1h}, publishScriptActionUpdate);
    ASSERT_TRUE(before_stop.Add(950, record).ok());
    EXPECT_EQ(before_stop.Pending().value(), 1);
  }
  CloseDB();
  ASSERT_TRUE(OpenDB(DBAccess::ReadWrite).ok());
  EXPECT_TRUE(requests().empty());
  // The next start: due updates are posted with the record as it was.
  ASSERT_TRUE(DB().value()->Run("UPDATE script_action_updates SET next_try_ms = 0").ok());
  ScriptUpdateQueue after_start({.first_pause = 50ms}, publishScriptActionUpdate);
  after_start.Resume();
  ASSERT_TRUE(testing::Eventually(
      [&] { return requests().size() == 1 && after_start.Pending().value() == 0; }));
  Json got = updates()[0];
  for (const char* auth :
       {"client_id", "equipment_id", "equipment_uuid", "name", "org_id", "token"})
    got.erase(auth);
  EXPECT_EQ(got, record);
}

TEST_F(ScriptActionTest, RetriesAreBoundedInCountAndAge) {
  dev_.Script({{"path", "/equipment/script_action_update.json"}, {"status", 503}, {"times", 100}});
  struct Case {
    RetryPolicy policy;
    size_t posts;  // posts the queue makes before it gives up
  } cases[] = {
      {{.first_pause = 20ms, .max_pause = 20ms, .max_attempts = 3}, 2},
      {{.first_pause = 20ms, .max_age = 1ms}, 0},
  };
  int64_t id = 960;
  for (const auto& c : cases) {
    const size_t before = requests().size();
    ScriptUpdateQueue queue(c.policy, publishScriptActionUpdate);
    ASSERT_TRUE(queue.Add(++id, {{"script_action_id", id}}).ok());
    ASSERT_TRUE(testing::Eventually([&] { return queue.Pending().value() == 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(requests().size() - before, c.posts) << id;
  }
  EXPECT_NE(root_.TodayLog().find(
                "A atualização da ação de script 961 não será mais reenviada (3 tentativas)"),
            std::string::npos);
}

TEST_F(ScriptActionTest, AgentEntryPoints) {
  // The dispatcher's calls, over the agent's own wiring of the scripts and their queue.
  AgentScripts agent;
  agent.actions.Run(1000, "agente", "sh", "#!/bin/sh\necho pelo agente\n", "10");
  EXPECT_EQ(updateOf(1000)["script_action_log"], "pelo agente\n\n");
  agent.actions.Cancel(1000);
  EXPECT_EQ(requests().size(), 1u);
}

TEST(ScriptActionText, ParseScriptLimit) {
  struct Case {
    std::string text;
    int64_t seconds;
    std::string error;
  } cases[] = {
      {"10", 10, ""},
      {"0", 0, ""},
      {"-5", -5, ""},
      {"+7", 7, ""},
      {"007", 7, ""},
      {"abc", 7200, "leitura do tempo limite \"abc\": sintaxe inválida"},
      {"", 7200, "leitura do tempo limite \"\": sintaxe inválida"},
      {" 10", 7200, "leitura do tempo limite \" 10\": sintaxe inválida"},
      {"10s", 7200, "leitura do tempo limite \"10s\": sintaxe inválida"},
      {"1.5", 7200, "leitura do tempo limite \"1.5\": sintaxe inválida"},
      {"+-1", 7200, "leitura do tempo limite \"+-1\": sintaxe inválida"},
      {"-", 7200, "leitura do tempo limite \"-\": sintaxe inválida"},
      {"99999999999999999999", 7200,
       "leitura do tempo limite \"99999999999999999999\": valor fora do intervalo"},
  };
  for (const auto& c : cases) {
    const ScriptLimit l = ParseScriptLimit(c.text);
    EXPECT_EQ(l.seconds, c.seconds) << c.text;
    EXPECT_EQ(l.error.Text(), c.error) << c.text;
    EXPECT_EQ(!l.error.ok(), !c.error.empty()) << c.text;
  }
}

TEST(ScriptActionText, FinishDate) {
  tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 10;
  t.tm_isdst = -1;
  const time_t ten = std::mktime(&t);
  struct Case {
    long nsec;
    std::string want;
  } cases[] = {
      {0, "2024-03-05 10:00:00"},
      {500000000, "2024-03-05 10:00:00.5"},
      {123456789, "2024-03-05 10:00:00.123456789"},
      {1000, "2024-03-05 10:00:00.000001"},
      {100, "2024-03-05 10:00:00.0000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFinishDate({ten, c.nsec}), c.want);
}

TEST(ScriptActionText, LogText) {
  struct Case {
    ExecResult out;
    Error err;
    std::string want;
  } cases[] = {
      {{.out = "o\n", .err = "e\n"}, Error(), "o\n\ne\n"},
      {{.out = "o", .err = ""}, Error::New("exit status 3"), "o\n\nexit status 3"},
      {{},
       Error::New("Script type not supported by OS linux"),
       "\n\nScript type not supported by OS linux"},
      {{.out = "aa", .err = "e", .out_dropped = 5},
       Error(),
       "aa\n[saída cortada: 5 bytes descartados]\ne"},
      {{.out = "", .err = "ee", .err_dropped = 1},
       Error(),
       "\nee\n[saída cortada: 1 bytes descartados]"},
      // Bytes that are not UTF-8, and a character cut at the end of the kept part.
      {{.out = "ok \xff fim", .err = "corte \xc3"},
       Error(),
       "ok \xEF\xBF\xBD fim\ncorte \xEF\xBF\xBD"},
      {{.out = "ação ✓ 😀"}, Error(), "ação ✓ 😀\n"},
      {{.out = "\xed\xa0\x80"}, Error(), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScriptLogText(c.out, c.err), c.want);
}

TEST(RetryPolicyPauses, GrowAndStopAtTheCap) {
  const RetryPolicy p{.first_pause = 10s, .max_pause = 60s};
  EXPECT_EQ(p.PauseAfter(1), 10s);
  EXPECT_EQ(p.PauseAfter(2), 20s);
  EXPECT_EQ(p.PauseAfter(3), 40s);
  EXPECT_EQ(p.PauseAfter(4), 60s);
  EXPECT_EQ(p.PauseAfter(1000), 60s);
}

}  // namespace
}  // namespace ombrix
