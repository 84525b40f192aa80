#include "database.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "files.h"
#include "test_root.h"

namespace ombrix {
namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { CloseDB(); }
  void TearDown() override { CloseDB(); }

  // The tables and their statements as SQLite keeps them.
  static std::vector<std::string> schemaOf(Database& db) {
    auto rows = db.Query("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    std::vector<std::string> out;
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(std::get<std::string>(r[0]));
    }
    return out;
  }

  testing::TestRoot root_;
};

TEST_F(DatabaseTest, FreshInstallCreatesTheFolderTheFileAndTheSchemaOnce) {
  ASSERT_FALSE(DirExist(GetPaths().DataDir));
  ASSERT_TRUE(OpenDB(DBAccess::ReadWrite).ok());
  EXPECT_TRUE(DirExist(GetPaths().DataDir));
  struct stat st {};
  ASSERT_EQ(::stat(GetPaths().DataDir.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
  EXPECT_EQ(DBFile(), root_.Path("data//ombrix.db"));
  EXPECT_TRUE(FileExist(DBFile()));

  ASSERT_TRUE(CreateTables().ok());
  auto db = DB();
  ASSERT_TRUE(db.ok());
  // SQLite keeps each CREATE TABLE as written, minus the "IF NOT EXISTS".
  std::vector<std::string> want;
  for (const char* sql : kSchema) {
    std::string s = sql;
    s.erase(s.find("IF NOT EXISTS "), 14);
    want.push_back(s);
  }
  EXPECT_EQ(schemaOf(**db), want);
  ASSERT_TRUE(UpsertInventory("cpu", "{\n\"a\": 1\n}").ok());
  ASSERT_TRUE(CreateTables().ok());
  EXPECT_EQ(schemaOf(**db), want);
  EXPECT_EQ(GetInventoryData("cpu").value(), "{\n\"a\": 1\n}");
}

// Queued script results and the inventory are root's alone: the file the writer opens, and
// the journals SQLite makes beside it (they take the file's mode), are 0600, whatever the
// process's umask and whatever mode an earlier version left on them.
TEST_F(DatabaseTest, TheWritersFileAndItsJournalsAreTheOwnersAlone) {
  const auto modeOf = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  const mode_t mask = ::umask(0);
  ASSERT_TRUE(OpenDB(DBAccess::ReadWrite).ok());
  ASSERT_TRUE(CreateTables().ok());
  EXPECT_EQ(modeOf(DBFile()), 0600u);
  {
    // The journal exists while a transaction writes.
    auto db = DB();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->Run("BEGIN IMMEDIATE").ok());
    ASSERT_TRUE(UpsertInventory("cpu", "x").ok());
    EXPECT_EQ(modeOf(DBFile() + "-journal"), 0600u);
    ASSERT_TRUE((*db)->Run("COMMIT").ok());
  }
  CloseDB();
  // An installation from before: everything readable by all.
  for (const char* suffix : {"", "-journal"}) {
    std::ofstream(DBFile() + suffix, std::ios::app).close();
    ::chmod((DBFile() + suffix).c_str(), 0644);
  }
  ::umask(mask);
  ASSERT_TRUE(OpenDB(DBAccess::ReadWrite).ok());
  EXPECT_EQ(modeOf(DBFile()), 0600u);
  EXPECT_EQ(modeOf(DBFile() + "-journal"), 0600u);
  EXPECT_EQ(GetInventoryData("cpu").value(), "x");
}

TEST_F(DatabaseTest, UpsertsAndLookups) {
  ASSERT_TRUE(OpenDB(DBAccess::ReadWrite).ok());
  ASSERT_TRUE(CreateTables().ok());

  // Nothing stored reads as empty text and 0, without an error.
  auto none = GetInventoryData("never");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), "");
  auto no_pid = GetScriptActionPID(404);
  ASSERT_TRUE(no_pid.ok());
  EXPECT_EQ(no_pid.value(), 0);

  // Keys and values with quotes and SQL in them are data, never statement text.
  const std::string tricky_key = "ra'); DROP TABLE inventory; --";
  struct Case {
    std::string key, first, second;
  } cases[] = {
      {"ra_tools", "{\n\"a\": 1\n}", "{\n\"a\": 2\n}"},
      {tricky_key, "x'y\"z", std::string("nul\0byte", 8)},
      {"", "", "vazio"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(UpsertInventory(c.key, c.first).ok());
    EXPECT_EQ(GetInventoryData(c.key).value(), c.first);
    ASSERT_TRUE(UpsertInventory(c.key, c.second).ok());
    EXPECT_EQ(GetInventoryData(c.key).value(), c.second);
  }
  auto db = DB();
  ASSERT_TRUE(db.ok());
  auto count = (*db)->Query("SELECT COUNT(*) FROM inventory");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(std::get<int64_t>((*count)[0][0]), 3);

  ASSERT_TRUE(UpsertScriptAction(7, 1234).ok());
  ASSERT_TRUE(UpsertScriptAction(INT64_MAX, 99).ok());
  EXPECT_EQ(GetScriptActionPID(7).value(), 1234);
  ASSERT_TRUE(UpsertScriptAction(7, 4321).ok());
  EXPECT_EQ(GetScriptActionPID(7).value(), 4321);
  EXPECT_EQ(GetScriptActionPID(INT64_MAX).value(), 99);
  ASSERT_TRUE(DeleteScriptAction(7).ok());
  EXPECT_EQ(GetScriptActionPID(7).value(), 0);
  ASSERT_TRUE(DeleteScriptAction(7).ok());  // deleting nothing is no error
  EXPECT_EQ(GetScriptActionPID(INT64_MAX).value(), 99);
}

TEST_F(DatabaseTest, OperationsOpenOnFirstUseAndAgainAfterClose) {
  ASSERT_TRUE(OpenDB(DBAccess::ReadWrite).ok());
  ASSERT_TRUE(CreateTables().ok());
  ASSERT_TRUE(UpsertScriptAction(1, 11).ok());
  CloseDB();
  // No explicit open: the first operation opens with the access chosen before.
  EXPECT_EQ(GetScriptActionPID(1).value(), 11);
  ASSERT_TRUE(UpsertScriptAction(2, 22).ok());
  EXPECT_EQ(GetScriptActionPID(2).value(), 22);
}

// Whether this process has the database file open (from /proc/self/fd).
bool fileOpen(const std::string& path) {
  const auto want = std::filesystem::weakly_canonical(path);
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == want) return true;
  }
  return false;
}

// Between operations nothing keeps the file open; an operation under way, or a task holding the
// connection, shares the one connection. SQLite itself stays loaded for a burst of operations
// and goes once none came for its idle delay.
TEST_F(DatabaseTest, TheConnectionLastsWhileItIsUsed) {
  constexpr auto kDelay = std::chrono::milliseconds(1500);
  LazyLibrary& lib = SqliteLibrary();
  ASSERT_TRUE(testing::Eventually([&] { return !lib.Loaded(); }, LazyLibrary::kIdleDelay * 2));
  lib.SetIdleDelay(kDelay);
  const size_t loads = lib.Loads();
  ASSERT_TRUE(OpenDB(DBAccess::ReadWrite).ok());
  ASSERT_TRUE(CreateTables().ok());
  ASSERT_TRUE(UpsertScriptAction(1, 11).ok());
  EXPECT_FALSE(fileOpen(DBFile()));
  {
    auto held = DB();
    ASSERT_TRUE(held.ok());
    EXPECT_TRUE(fileOpen(DBFile()));
    EXPECT_TRUE(lib.Loaded());
    EXPECT_EQ(GetScriptActionPID(1).value(), 11);
    EXPECT_EQ(DB().value(), held.value()) << "a second connection while one is open";
  }
  EXPECT_FALSE(fileOpen(DBFile()));
  EXPECT_EQ(lib.Loads(), loads + 1) << "SQLite loaded again within the burst";
  EXPECT_TRUE(
      testing::Eventually([&] { return !lib.Loaded(); }, kDelay + std::chrono::seconds(10)));
  // The access chosen before holds for the next opening.
  EXPECT_TRUE(UpsertScriptAction(2, 22).ok());
  EXPECT_EQ(GetScriptActionPID(2).value(), 22);
}

TEST_F(DatabaseTest, DataSourceAddresses) {
  EXPECT_EQ(Database::DataSource("/opt/ombrix/data//ombrix.db", DBAccess::ReadWrite),
            "/opt/ombrix/data//ombrix.db");
  EXPECT_EQ(Database::DataSource("/opt/ombrix/data//ombrix.db", DBAccess::ReadOnly),
            "file:/opt/ombrix/data//ombrix.db?mode=ro");
  EXPECT_EQ(Database::DataSource("/tmp/a?b#c%d/o.db", DBAccess::ReadOnly),
            "file:/tmp/a%3fb%23c%25d/o.db?mode=ro");
  // The test program is not the agent: left to itself it only reads.
  EXPECT_EQ(ProgramDBAccess(), DBAccess::ReadOnly);
}

TEST_F(DatabaseTest, ReadOnlyNeverCreatesAndRefusesWrites) {
  // The tray started before the agent ever ran: no file appears.
  ASSERT_FALSE(OpenDB(DBAccess::ReadOnly).ok());
  EXPECT_FALSE(FileExist(DBFile()));
  EXPECT_TRUE(DirExist(GetPaths().DataDir));
  CloseDB();

  // A file in an oddly named folder opens too: the address is escaped.
  const std::string odd = root_.Path("dados ?#%");
  std::filesystem::create_directories(odd);
  {
    auto rw = Database::Open(odd + "/o.db", DBAccess::ReadWrite);
    ASSERT_TRUE(rw.ok()) << rw.error().Text();
    ASSERT_TRUE((*rw)->CreateTables().ok());
    ASSERT_TRUE((*rw)->UpsertInventory("os", "linux").ok());
    ASSERT_TRUE((*rw)->UpsertScriptAction(5, 55).ok());
    auto ro = Database::Open(odd + "/o.db", DBAccess::ReadOnly);
    ASSERT_TRUE(ro.ok()) << ro.error().Text();
    EXPECT_EQ((*ro)->GetInventoryData("os").value(), "linux");
    EXPECT_EQ((*ro)->GetScriptActionPID(5).value(), 55);
    for (const Error& err :
         {(*ro)->UpsertInventory("os", "outro"), (*ro)->UpsertScriptAction(6, 66),
          (*ro)->DeleteScriptAction(5), (*ro)->Run("CREATE TABLE extra(x)")}) {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.Text(), "attempt to write a readonly database");
    }
    EXPECT_EQ((*rw)->GetInventoryData("os").value(), "linux");
    EXPECT_EQ((*rw)->GetScriptActionPID(5).value(), 55);
  }

  // The process-wide handle in read-only mode, over the agent's file.
  {
    ASSERT_TRUE(OpenDB(DBAccess::ReadWrite).ok());
    ASSERT_TRUE(CreateTables().ok());
    ASSERT_TRUE(UpsertInventory("disk", "d").ok());
    CloseDB();
  }
  ASSERT_TRUE(OpenDB(DBAccess::ReadOnly).ok());
  EXPECT_EQ(GetInventoryData("disk").value(), "d");
  EXPECT_FALSE(UpsertInventory("disk", "e").ok());
  EXPECT_EQ(GetInventoryData("disk").value(), "d");
}

TEST_F(DatabaseTest, OpeningFailsWhenTheDataFolderCannotBeMade) {
  // A file where the data folder should be.
  ASSERT_TRUE(WriteFileAtomic(root_.Path("data"), "x", 0644).ok());
  ASSERT_FALSE(OpenDB(DBAccess::ReadWrite).ok());
  // No handle is left: operations try again and report the same failure.
  Error err = UpsertScriptAction(1, 2);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("mkdir"), std::string::npos) << err.Text();
}

TEST_F(DatabaseTest, BusyWaitOutlastsAShortLockAndFailsOnALongOne) {
  ASSERT_TRUE(OpenDB(DBAccess::ReadWrite).ok());
  ASSERT_TRUE(CreateTables().ok());
  auto db = DB();
  ASSERT_TRUE(db.ok());
  auto timeout = (*db)->Query("PRAGMA busy_timeout");
  ASSERT_TRUE(timeout.ok());
  EXPECT_EQ(std::get<int64_t>((*timeout)[0][0]), kBusyTimeoutMs);

  // A second connection (as another process would hold it) takes the write lock for a moment.
  auto other = Database::Open(DBFile(), DBAccess::ReadWrite);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->Run("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE((*other)->Run("INSERT INTO inventory(type,data) VALUES ('os', 'held')").ok());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE((*other)->Run("COMMIT").ok());
  });
  // Waits for the lock instead of failing at once.
  EXPECT_TRUE(UpsertScriptAction(3, 33).ok());
  release.join();
  EXPECT_EQ(GetScriptActionPID(3).value(), 33);
  EXPECT_EQ(GetInventoryData("os").value(), "held");

  // A connection with a short wait gives up with "database is locked" while the lock stays.
  auto impatient = Database::Open(DBFile(), DBAccess::ReadWrite, 100);
  ASSERT_TRUE(impatient.ok());
  ASSERT_TRUE((*other)->Run("BEGIN IMMEDIATE").ok());
  Error err = (*impatient)->UpsertScriptAction(4, 44);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "database is locked");
  ASSERT_TRUE((*other)->Run("ROLLBACK").ok());
  EXPECT_TRUE((*impatient)->UpsertScriptAction(4, 44).ok());
}

TEST_F(DatabaseTest, SharedHandleSurvivesCloseWhileInUse) {
  ASSERT_TRUE(OpenDB(DBAccess::ReadWrite).ok());
  ASSERT_TRUE(CreateTables().ok());
  auto held = DB();
  ASSERT_TRUE(held.ok());
  CloseDB();  // a task still holds the connection; it must stay usable until it lets go
  EXPECT_TRUE((*held)->UpsertScriptAction(8, 88).ok());
  EXPECT_EQ((*held)->GetScriptActionPID(8).value(), 88);
}

TEST_F(DatabaseTest, ManyTasksAtOnce) {
  ASSERT_TRUE(OpenDB(DBAccess::ReadWrite).ok());
  ASSERT_TRUE(CreateTables().ok());
  std::vector<std::thread> threads;
  // Every write is a transaction of its own that reaches the disk, so a few suffice.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        const int64_t id = t * 1000 + i;
        EXPECT_TRUE(UpsertScriptAction(id, id + 1).ok());
        EXPECT_EQ(GetScriptActionPID(id).value(), id + 1);
        EXPECT_TRUE(UpsertInventory("k" + std::to_string(t), std::to_string(i)).ok());
        EXPECT_TRUE(DeleteScriptAction(id).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(GetInventoryData("k" + std::to_string(t)).value(), "19");
}

TEST_F(DatabaseTest, BadStatementsReportSqliteText) {
  ASSERT_TRUE(OpenDB(DBAccess::ReadWrite).ok());
  auto db = DB();
  ASSERT_TRUE(db.ok());
  // Before the schema exists.
  auto r = (*db)->GetScriptActionPID(1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "no such table: script_actions");
  Error err = (*db)->Run("SELEKT 1");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("syntax error"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace ombrix
