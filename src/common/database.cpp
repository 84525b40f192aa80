#include "database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sqlite3.h>

#include <fmt/format.h>

#include "files.h"
#include "settings.h"

namespace ombrix {
namespace {

// SQLite (about 1 MiB resident once used) is loaded while a connection is open.
#define SQLITE_SYMBOLS(X)          \
  X(sqlite3_bind_int64)            \
  X(sqlite3_bind_null)             \
  X(sqlite3_bind_text64)           \
  X(sqlite3_busy_timeout)          \
  X(sqlite3_close_v2)              \
  X(sqlite3_column_bytes)          \
  X(sqlite3_column_count)          \
  X(sqlite3_column_int64)          \
  X(sqlite3_column_text)           \
  X(sqlite3_column_type)           \
  X(sqlite3_errmsg)                \
  X(sqlite3_errstr)                \
  X(sqlite3_extended_result_codes) \
  X(sqlite3_finalize)              \
  X(sqlite3_open_v2)               \
  X(sqlite3_prepare_v2)            \
  X(sqlite3_step)
OMBRIX_LAZY_SYMBOLS(SqliteApi, SQLITE_SYMBOLS);
SqliteApi sq;

// The program whose database is opened read-write; every other program only reads it.
constexpr const char kWriterProgram[] = "ombrix-agent";

Error openError(sqlite3* db, int rc) {
  return Error::New(db != nullptr ? sq.sqlite3_errmsg(db) : sq.sqlite3_errstr(rc));
}

// The process's handle, while an operation uses it, and the access chosen for it.
struct Shared {
  std::mutex mu;
  std::weak_ptr<Database> db;
  bool access_set = false;
  DBAccess access = DBAccess::ReadOnly;
};

Shared& shared() {
  static Shared* s = new Shared();  // never destroyed: tasks may use it while the process exits
  return *s;
}

Result<std::shared_ptr<Database>> openLocked(Shared& s, DBAccess access) {
  if (auto db = s.db.lock()) return db;
  const std::string dir = GetPaths().DataDir;
  if (!DirExist(dir) && ::mkdir(dir.c_str(), 0755) != 0) return ErrnoError("mkdir " + dir, errno);
  auto db = Database::Open(DBFile(), access);
  if (!db.ok()) return db.error();
  s.db = db.value();
  return db;
}

}  // namespace

LazyLibrary& SqliteLibrary() {
  // Never destroyed: a task may still use a connection while the process exits.
  static auto* lib = new LazyLibrary("libsqlite3.so.0", [](void* h) { return sq.Bind(h); });
  return *lib;
}

namespace detail {
void closeSqlite(sqlite3* db) {
  sq.sqlite3_close_v2(db);
}
void finalizeSqlite(sqlite3_stmt* st) {
  sq.sqlite3_finalize(st);
}
}  // namespace detail

std::string Database::DataSource(const std::string& file, DBAccess access) {
  if (access == DBAccess::ReadWrite) return file;
  // Inside an address these three would end the path or start an escape.
  std::string path;
  for (const char c : file) {
    switch (c) {
      case '%':
        path += "%25";
        break;
      case '?':
        path += "%3f";
        break;
      case '#':
        path += "%23";
        break;
      default:
        path += c;
    }
  }
  return fmt::format("file:{}?mode=ro", path);
}

namespace {

// Queued script results and inventory are root's alone: the writer's file and the journals
// SQLite makes beside it (which take the file's mode) are 0600, an existing file's mode
// included. Created here, before SQLite would create it with its default 0644.
Error restrictFile(const std::string& file) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string path = file + suffix;
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (*suffix ? 0 : O_CREAT);
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd) {
      if (errno == ENOENT && *suffix) continue;
      return ErrnoError("open " + path, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + path, errno);
    if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
      return ErrnoError("chmod " + path, errno);
    }
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Database>> Database::Open(const std::string& file, DBAccess access,
                                                 int busy_timeout_ms) {
  if (access == DBAccess::ReadWrite) {
    if (Error err = restrictFile(file); !err.ok()) return err;
  }
  const int flags = access == DBAccess::ReadWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                                  : SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
  // Taken first, so that it is released after the handle below.
  auto lease = SqliteLibrary().Acquire();
  if (!lease.ok()) return Error::New("banco de dados: " + lease.error().Text());
  sqlite3* raw = nullptr;
  const int rc = sq.sqlite3_open_v2(DataSource(file, access).c_str(), &raw, flags, nullptr);
  // SQLite hands out a handle even when the opening fails; it must be closed all the same.
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) return openError(db.get(), rc);
  sq.sqlite3_extended_result_codes(db.get(), 1);
  if (const int brc = sq.sqlite3_busy_timeout(db.get(), busy_timeout_ms); brc != SQLITE_OK) {
    return openError(db.get(), brc);
  }
  return std::shared_ptr<Database>(new Database(std::move(lease).value(), std::move(db)));
}

Error Database::lastError() const {
  return Error::New(sq.sqlite3_errmsg(db_.get()));
}

Result<SqliteStatement> Database::prepare(std::string_view sql,
                                          const std::vector<DBValue>& params) {
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sq.sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  SqliteStatement st(raw);
  if (rc != SQLITE_OK) return lastError();
  if (!st) return Error::New("instrução SQL vazia");
  for (size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    int brc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&params[i])) {
      brc = sq.sqlite3_bind_int64(st.get(), index, *n);
    } else if (const auto* s = std::get_if<std::string>(&params[i])) {
      brc = sq.sqlite3_bind_text64(st.get(), index, s->data(), s->size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
    } else {
      brc = sq.sqlite3_bind_null(st.get(), index);
    }
    if (brc != SQLITE_OK) return lastError();
  }
  return st;
}

Error Database::Run(std::string_view sql, const std::vector<DBValue>& params) {
  std::lock_guard lock(mu_);
  auto st = prepare(sql, params);
  if (!st.ok()) return st.error();
  while (true) {
    const int rc = sq.sqlite3_step(st->get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return lastError();
  }
}

Result<std::vector<DBRow>> Database::Query(std::string_view sql,
                                           const std::vector<DBValue>& params) {
  std::lock_guard lock(mu_);
  auto st = prepare(sql, params);
  if (!st.ok()) return st.error();
  std::vector<DBRow> rows;
  while (true) {
    const int rc = sq.sqlite3_step(st->get());
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return lastError();
    DBRow row;
    const int n = sq.sqlite3_column_count(st->get());
    for (int c = 0; c < n; ++c) {
      switch (sq.sqlite3_column_type(st->get(), c)) {
        case SQLITE_NULL:
          row.emplace_back(nullptr);
          break;
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sq.sqlite3_column_int64(st->get(), c)));
          break;
        default: {
          const auto* text = reinterpret_cast<const char*>(sq.sqlite3_column_text(st->get(), c));
          const int len = sq.sqlite3_column_bytes(st->get(), c);
          row.emplace_back(text ? std::string(text, static_cast<size_t>(len)) : std::string());
        }
      }
    }
    rows.push_back(std::move(row));
  }
}

Error Database::CreateTables() {
  std::lock_guard lock(mu_);
  for (const char* sql : kSchema) {
    auto st = prepare(sql, {});
    if (!st.ok()) return st.error();
    if (const int rc = sq.sqlite3_step(st->get()); rc != SQLITE_DONE) return lastError();
  }
  return {};
}

Result<std::string> Database::GetInventoryData(const std::string& key) {
  auto rows = Query("SELECT data FROM inventory WHERE type = ? LIMIT 1", {key});
  if (!rows.ok()) return rows.error();
  std::string data;
  for (const auto& row : *rows) {
    if (const auto* s = std::get_if<std::string>(&row[0])) data = *s;
  }
  return data;
}

Error Database::UpsertInventory(const std::string& key, const std::string& data) {
  return Run(
      "INSERT INTO inventory(type,data) VALUES (?, ?) ON CONFLICT(type) DO UPDATE SET data=?",
      {key, data, data});
}

Error Database::UpsertScriptAction(int64_t script_action_id, int64_t pid) {
  return Run(
      "INSERT INTO script_actions(script_action_id,pid) VALUES (?, ?) ON "
      "CONFLICT(script_action_id) "
      "DO UPDATE SET pid=?",
      {script_action_id, pid, pid});
}

Result<int64_t> Database::GetScriptActionPID(int64_t script_action_id) {
  auto rows = Query("SELECT pid FROM script_actions WHERE script_action_id = ? LIMIT 1",
                    {script_action_id});
  if (!rows.ok()) return rows.error();
  int64_t pid = 0;
  for (const auto& row : *rows) {
    if (const auto* n = std::get_if<int64_t>(&row[0])) pid = *n;
  }
  return pid;
}

Error Database::DeleteScriptAction(int64_t script_action_id) {
  return Run("DELETE FROM script_actions WHERE script_action_id = ?", {script_action_id});
}

Result<std::vector<int64_t>> Database::ListScriptActions() {
  auto rows = Query("SELECT script_action_id FROM script_actions ORDER BY script_action_id", {});
  if (!rows.ok()) return rows.error();
  std::vector<int64_t> ids;
  for (const auto& row : *rows) {
    if (const auto* n = std::get_if<int64_t>(&row[0])) ids.push_back(*n);
  }
  return ids;
}

std::string DBFile() {
  return fmt::format("{}/ombrix.db", GetPaths().DataDir);
}

DBAccess ProgramDBAccess() {
  return std::strcmp(program_invocation_short_name, kWriterProgram) == 0 ? DBAccess::ReadWrite
                                                                         : DBAccess::ReadOnly;
}

Error OpenDB() {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  return openLocked(s, s.access_set ? s.access : ProgramDBAccess()).error();
}

Error OpenDB(DBAccess access) {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  s.access = access;
  s.access_set = true;
  return openLocked(s, access).error();
}

void CloseDB() {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  s.db.reset();
}

Result<std::shared_ptr<Database>> DB() {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  return openLocked(s, s.access_set ? s.access : ProgramDBAccess());
}

Error CreateTables() {
  auto db = DB();
  return db.ok() ? (*db)->CreateTables() : db.error();
}

Result<std::string> GetInventoryData(const std::string& key) {
  auto db = DB();
  if (!db.ok()) return db.error();
  return (*db)->GetInventoryData(key);
}

Error UpsertInventory(const std::string& key, const std::string& data) {
  auto db = DB();
  return db.ok() ? (*db)->UpsertInventory(key, data) : db.error();
}

Error UpsertScriptAction(int64_t script_action_id, int64_t pid) {
  auto db = DB();
  return db.ok() ? (*db)->UpsertScriptAction(script_action_id, pid) : db.error();
}

Result<int64_t> GetScriptActionPID(int64_t script_action_id) {
  auto db = DB();
  if (!db.ok()) return db.error();
  return (*db)->GetScriptActionPID(script_action_id);
}

Error DeleteScriptAction(int64_t script_action_id) {
  auto db = DB();
  return db.ok() ? (*db)->DeleteScriptAction(script_action_id) : db.error();
}

Result<std::vector<int64_t>> ListScriptActions() {
  auto db = DB();
  if (!db.ok()) return db.error();
  return (*db)->ListScriptActions();
}

}  // namespace ombrix
