// The local database: a small SQLite file in the data folder holding the last published text of
// each inventory section and the process id of each running script action. The agent owns the
// file; the tray opens it read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lazy_library.h"
#include "result.h"
#include "unique_resource.h"

// SQLite's own types; the library itself is opened while a connection is open.
struct sqlite3;
struct sqlite3_stmt;

namespace ombrix {

// How long a statement waits for a lock held by another connection before it fails as busy.
inline constexpr int kBusyTimeoutMs = 5000;

// The schema, in the order it is created.
inline constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS inventory(type Varchar(255) PRIMARY KEY, data Text)",
    // clang-format off
    "CREATE TABLE IF NOT EXISTS script_actions(script_action_id INTEGER PRIMARY KEY, pid INTEGER NOT NULL)",
    // clang-format on
    "CREATE TABLE IF NOT EXISTS problem(name Varchar(255) PRIMARY KEY)",
};

enum class DBAccess {
  ReadWrite,  // opened for reading and writing, created when missing
  ReadOnly,   // opened through a "file:...?mode=ro" address; never created, never written
};

// A value bound to a statement parameter or read from a column.
using DBValue = std::variant<std::nullptr_t, int64_t, std::string>;
using DBRow = std::vector<DBValue>;

namespace detail {
void closeSqlite(sqlite3* db);
void finalizeSqlite(sqlite3_stmt* st);
}  // namespace detail

using SqliteHandle = UniqueResource<sqlite3*, detail::closeSqlite, nullptr>;
using SqliteStatement = UniqueResource<sqlite3_stmt*, detail::finalizeSqlite, nullptr>;

// One connection to a database file. Every statement is prepared with bound parameters; the
// values of outside input never become SQL text. Safe to use from several threads: statements
// on one connection run one at a time, so an error text always belongs to its own statement.
// libsqlite3 stays loaded while a connection is open.
class Database {
 public:
  // Opens file with the given access and the busy wait set.
  static Result<std::shared_ptr<Database>> Open(const std::string& file, DBAccess access,
                                                int busy_timeout_ms = kBusyTimeoutMs);
  // The data source handed to SQLite: the path itself, or "file:<path>?mode=ro".
  static std::string DataSource(const std::string& file, DBAccess access);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one statement with its parameters; rows it returns are dropped.
  Error Run(std::string_view sql, const std::vector<DBValue>& params = {});
  // Runs one query and reads every row (integers as int64_t, texts and blobs as text, NULL
  // as nullptr).
  Result<std::vector<DBRow>> Query(std::string_view sql, const std::vector<DBValue>& params = {});

  // The schema statements, in order. A statement that cannot be prepared stops at once; one
  // that cannot run is reported too, so a locked or read-only file does not pass unnoticed.
  Error CreateTables();
  // The stored text of a section; empty text and no error when there is none.
  Result<std::string> GetInventoryData(const std::string& key);
  Error UpsertInventory(const std::string& key, const std::string& data);
  Error UpsertScriptAction(int64_t script_action_id, int64_t pid);
  // The recorded process id of a script action; 0 and no error when there is none.
  Result<int64_t> GetScriptActionPID(int64_t script_action_id);
  Error DeleteScriptAction(int64_t script_action_id);
  // The ids of the script actions recorded as running, in ascending order.
  Result<std::vector<int64_t>> ListScriptActions();

 private:
  Database(LazyLibrary::Lease lease, SqliteHandle db)
      : lease_(std::move(lease)), db_(std::move(db)) {}
  Result<SqliteStatement> prepare(std::string_view sql, const std::vector<DBValue>& params);
  // The text of the connection's last failure; read under mu_, so it is this statement's.
  Error lastError() const;

  LazyLibrary::Lease lease_;  // released after the connection is closed
  std::mutex mu_;
  SqliteHandle db_;
};

// The database of this process: one connection, opened on first use and shared by the
// operations under way; it closes when the last of them is done (or with CloseDB), so an idle
// program keeps neither the file nor, once its idle delay has passed, SQLite open. Each
// operation below opens it first when it is not open, and returns that opening's error.

// The library behind every connection (tests watch it load and unload).
LazyLibrary& SqliteLibrary();

// The file: "<DataDir>/ombrix.db".
std::string DBFile();
// The access of this program: read-write for ombrix-agent, read-only for any other program.
DBAccess ProgramDBAccess();
// Creates the data folder when missing (one level, 0755) and opens the file with the access of
// this program, which closes again unless an operation holds it: a check that it opens.
Error OpenDB();
// Same, with the access given; later openings on first use keep that access.
Error OpenDB(DBAccess access);
// Drops this process's handle. Tasks still running a statement keep the connection until they
// are done; the next operation opens it again.
void CloseDB();
// The open connection (opening it first), for modules that keep tables of their own.
Result<std::shared_ptr<Database>> DB();

Error CreateTables();
Result<std::string> GetInventoryData(const std::string& key);
Error UpsertInventory(const std::string& key, const std::string& data);
Error UpsertScriptAction(int64_t script_action_id, int64_t pid);
Result<int64_t> GetScriptActionPID(int64_t script_action_id);
Error DeleteScriptAction(int64_t script_action_id);
Result<std::vector<int64_t>> ListScriptActions();

}  // namespace ombrix
