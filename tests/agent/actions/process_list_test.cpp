#include "actions/process_list.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "files.h"
#include "json_text.h"
#include "test_root.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

// A proc tree of our own: one folder per process with the files the reader looks at.
struct FakeProc {
  int id;
  const char* comm;     // nullptr: missing file
  const char* status;   // nullptr: missing file
  const char* cmdline;  // nullptr: missing file
  const char* statm;    // nullptr: missing file
};

void writeFake(const std::string& root, const FakeProc& p) {
  const std::string dir = root + "/" + std::to_string(p.id);
  fs::create_directories(dir);
  auto put = [&](const char* name, const char* text) {
    if (text)
      std::ofstream(dir + "/" + name, std::ios::binary)
          << std::string_view(text, std::strlen(text));
  };
  put("comm", p.comm);
  put("status", p.status);
  put("statm", p.statm);
  if (p.cmdline) {
    std::string words = p.cmdline;
    std::replace(words.begin(), words.end(), '|', '\0');  // '|' stands for the NUL between words
    std::ofstream(dir + "/cmdline", std::ios::binary) << words;
  }
}

TEST(ReadProcs, NamesAndMemoryFollowTheSystemsRules) {
  testing::TestRoot root;
  const std::string proc = root.Path("proc");
  const long page = ::sysconf(_SC_PAGESIZE);
  const FakeProc procs[] = {
      {1, "init\n", nullptr, "/sbin/init|splash|", "100 25 3 1 0 20 0\n"},
      // Cut short name: completed from the command line's last path component.
      {2, "abcdefghijklmno\n", "Name:\tabcdefghijklmno\nState:\tS\n",
       "/opt/x/abcdefghijklmnopqrst|--flag|", "10 2 1 1 0 1 0\n"},
      // The first word does not begin with the name: the whole word is taken.
      {3, "abcdefghijklmno\n", "Name:\tabcdefghijklmno\n", "python3|/opt/abcdefghijklmnopq.py|",
       "10 3 1 1 0 1 0\n"},
      // Empty short name: the status Name, short enough to keep.
      {4, "\n", "Umask:\t0022\nName:\tfrom-status\n", "whatever|", "10 4 1 1 0 1 0\n"},
      // A cut name and no command line (a kernel thread): the status Name stays.
      {5, "kworker/u16:2-e\n", "Name:\tkworker/u16:2-e\n", "", "0 0 0 0 0 0 0\n"},
      // Unreadable memory figures, unreadable name, unreadable status when needed: left out.
      {6, "nostatm\n", nullptr, "x|", nullptr},
      {7, nullptr, "Name:\tnocomm\n", "x|", "1 1 1 1 0 1 0\n"},
      {8, "abcdefghijklmno\n", nullptr, "x|", "1 1 1 1 0 1 0\n"},
      // Ids sort as numbers, and the name is sent whatever its bytes.
      {10, "ten <&>\xff\n", nullptr, nullptr, "1 1 1 1 0 1 0\n"},
  };
  for (const auto& p : procs) writeFake(proc, p);
  fs::create_directories(proc + "/self");
  fs::create_directories(proc + "/0");
  std::ofstream(proc + "/9") << "a file, not a process";

  const auto [rows, err] = ReadProcs(proc);
  EXPECT_TRUE(err.ok());
  ASSERT_EQ(rows.size(), 6u);
  const std::pair<int, std::string> expected[] = {
      {1, "init"},        {2, "abcdefghijklmnopqrst"}, {3, "python3"},
      {4, "from-status"}, {5, "kworker/u16:2-e"},      {10, "ten <&>\xff"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, expected[i].first);
    EXPECT_EQ(rows[i].name, expected[i].second);
  }
  EXPECT_EQ(rows[0].memory, 25u * static_cast<uint64_t>(page));
  EXPECT_EQ(rows[4].memory, 0u);

  EXPECT_EQ(
      EncodeProcList({rows[0], rows[5]}),
      fmt::format(
          R"([{{"id":1,"name":"init","memory":"{}"}},{{"id":10,"name":"ten \u003c\u0026\u003e{}","memory":"{}"}}])",
          25 * page, "\xEF\xBF\xBD", page));
}

TEST(ReadProcs, AMissingTreeIsAnErrorAndAnEmptyList) {
  const auto [rows, err] = ReadProcs("/nonexistent/proc");
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(EncodeProcList({}), "[]");
}

TEST(ListProcs, ARealProcessWithALongNameIsNamedInFull) {
  testing::TestRoot root;
  // A program whose file name is 20 characters long: the kernel keeps 15 of them.
  const std::string program = root.Path("abcdefghij0123456789");
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  auto child = ChildProcess::Start(program, {program, "30"});
  ASSERT_TRUE(child.ok()) << child.error().Text();
  // The start returns while the kernel may still be loading the new image: it names it (comm)
  // before it lays out its arguments (cmdline, empty until then).
  const std::string proc = "/proc/" + std::to_string(child->Pid());
  for (int i = 0; i < 500 && (ReadFile(proc + "/comm").value().rfind("abcdefghij", 0) != 0 ||
                              ReadFile(proc + "/cmdline").value().rfind(program, 0) != 0);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const auto list = ParseJSON(ListProcs());
  EXPECT_TRUE(child->Signal(SIGKILL).ok());
  ASSERT_TRUE(list && list->is_array());
  bool found_child = false, found_self = false;
  int64_t previous = 0;
  for (const auto& row : *list) {
    ASSERT_EQ(row.size(), 3u);
    EXPECT_GT(row["id"].get<int64_t>(), previous);
    previous = row["id"].get<int64_t>();
    ASSERT_TRUE(row["memory"].is_string());
    if (row["id"] == child->Pid()) {
      found_child = true;
      EXPECT_EQ(row["name"], "abcdefghij0123456789");
      EXPECT_NE(row["memory"], "0");
    }
    if (row["id"] == ::getpid()) found_self = true;
  }
  EXPECT_TRUE(found_child);
  EXPECT_TRUE(found_self);
  EXPECT_NE(root.TodayLog().find("Obtendo a lista de processos do equipamento"), std::string::npos);
}

TEST(KillProc, KillsALiveProcess) {
  testing::TestRoot root;
  auto child = ChildProcess::Start("/bin/sleep", {"sleep", "30"});
  ASSERT_TRUE(child.ok());
  KillProc(child->Pid());
  ASSERT_TRUE(child->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(child->Snapshot().signal, SIGKILL);
  EXPECT_EQ(root.TodayLog().find("ERROR"), std::string::npos) << root.TodayLog();
}

TEST(KillProc, InvalidAndMissingIdsAreLoggedAndSignalNothing) {
  testing::TestRoot root;
  // A sibling in our own process group: a signal to group 0 or to every process would end it.
  auto witness = ChildProcess::Start("/bin/sleep", {"sleep", "30"});
  ASSERT_TRUE(witness.ok());
  struct Case {
    int32_t pid;
    const char* line;
  } cases[] = {
      {0, "Erro ao obter o processo com PID 0:  PID inválido: 0"},
      {-1, "Erro ao obter o processo com PID -1:  PID inválido: -1"},
      {99999999, "Erro ao obter o processo com PID 99999999:  o processo não existe"},
  };
  for (const auto& c : cases) KillProc(c.pid);
  const std::string log = root.TodayLog();
  for (const auto& c : cases)
    EXPECT_NE(log.find(c.line), std::string::npos) << c.line << "\n" << log;
  EXPECT_EQ(log.find("Erro ao matar"), std::string::npos);
  EXPECT_FALSE(witness->Ended());
  EXPECT_TRUE(witness->Signal(SIGKILL).ok());
}

}  // namespace
}  // namespace ombrix
