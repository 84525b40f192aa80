#include "log.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "file_access.h"
#include "files.h"
#include "json_text.h"
#include "log_access.h"
#include "settings.h"
#include "unique_resource.h"

namespace ombrix {
namespace {

struct LevelInfo {
  const char* name;
  const char* colour;
};

LevelInfo levelInfo(int level) {
  switch (level) {
    case kCritical:
      return {"CRITICAL", "\x1b[35m"};
    case kError:
      return {"ERROR", "\x1b[31m"};
    case kWarning:
      return {"WARNING", "\x1b[33m"};
    case kNotice:
      return {"NOTICE", "\x1b[32m"};
    case kDebug:
      return {"DEBUG", "\x1b[36m"};
    default:
      return {"INFO", "\x1b[37m"};
  }
}

// The writer of this process. One lock guards the file descriptor, so Rotate never swaps it
// under a writing task and lines of different tasks never mix.
struct Writer {
  std::mutex mu;
  UniqueFd fd;
  bool started = false;  // StartLog ran, whether or not the file could be opened
  int threshold = kNotice;
  std::string program = "ombrix-agent";
  LogFileAccess access;
  // The configuration was read once.
  bool thresholdRead = false;
  int64_t lost = 0;  // lines that did not fit on the disk since the last line that did
};

Writer& writer() {
  static Writer* w = new Writer();  // never destroyed: tasks may log while the process exits
  return *w;
}

[[noreturn]] void exitCritical() {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

std::string localTime(time_t t, const char* format) {
  tm local{};
  localtime_r(&t, &local);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

// The name under which this process's files start: the program's, and the user's when each
// user keeps a file of their own.
std::string fileStem(const Writer& w) {
  return w.access.perUser ? fmt::format("{}-{}", w.program, ::geteuid()) : w.program;
}

std::optional<gid_t> groupId(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return gr.gr_gid;
}

// Gives a file of this process's user the access its program's files have (the agent's files of
// an earlier version were readable by everybody). Best effort: the log goes on either way.
void settleAccess(int fd, const struct stat& st, const LogFileAccess& access) {
  if (const auto gid = groupId(access.group); gid && st.st_gid != *gid) {
    [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), *gid);
  }
  if ((st.st_mode & 07777) != access.mode) {
    [[maybe_unused]] const int ignored = ::fchmod(fd, access.mode);
  }
}

// Moves a planted entry out of the way under a name of its own that no walk of ours takes for a
// log file; the entry itself (a folder, a link, another user's file) is left as it is.
Error moveAside(const std::string& path) {
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string aside = fmt::format("{}.moved-{:08x}", path, random());
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno == ENOENT) return {};  // gone already
    if (errno != EEXIST) return ErrnoError("rename " + path, errno);
  }
  return Error::New("rename " + path + ": nenhum nome livre para onde movê-lo");
}

// Errors of the first open that say the name holds something other than a file we may append
// to: a link, a folder, a FIFO or socket, a file we may not write.
bool plantedEntry(int err) {
  return err == ELOOP || err == EISDIR || err == ENXIO || err == EACCES || err == EPERM ||
         err == ETXTBSY || err == EWOULDBLOCK || err == EOPNOTSUPP || err == ENODEV;
}

// Opens the file of today. The logs folder is writable by every desktop user, so whatever holds
// the name may have been planted there: only a regular file of this program's user with a single
// link is appended to, opened without following a link or waiting on a FIFO. Anything else is
// moved aside and a fresh file is created exclusively; only a file created here gets its mode.
Result<UniqueFd> openLogFile(const std::string& path, const LogFileAccess& access) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(::open(path.c_str(), kFlags | O_NONBLOCK));
    const int open_err = fd ? 0 : errno;
    if (fd) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + path, errno);
      if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) {
        // Appends never wait: the flag only mattered for the open.
        ::fcntl(fd.get(), F_SETFL, O_APPEND);
        settleAccess(fd.get(), st, access);
        return fd;
      }
      fd.reset();
    } else if (open_err != ENOENT && !plantedEntry(open_err)) {
      return ErrnoError("open " + path, open_err);
    }
    if (open_err != ENOENT) {
      if (Error err = moveAside(path); !err.ok()) return err;
    }
    UniqueFd created(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, access.mode & 0600));
    if (created) {
      if (const auto gid = groupId(access.group);
          gid && ::fchown(created.get(), static_cast<uid_t>(-1), *gid) != 0) {
        return ErrnoError("chown " + path, errno);
      }
      if (::fchmod(created.get(), access.mode) != 0) return ErrnoError("chmod " + path, errno);
      return created;
    }
    if (errno != EEXIST) return ErrnoError("create " + path, errno);
    // Another entry was planted between the two steps: look at it again.
  }
  return Error::New("open " + path + ": o nome continua ocupado por outra entrada");
}

// Opens the writer; the caller holds the lock. The error says the configuration could not be
// read (the caller then writes the CRITICAL entry).
Error startLocked(Writer& w) {
  const std::string path = LogFileName(GetPaths().LogDir, fileStem(w), std::time(nullptr));
  w.started = true;
  auto fd = openLogFile(path, w.access);
  if (fd.ok()) {
    w.fd = std::move(fd.value());
  } else {
    // A local user can take the name in the shared folder: the program goes on without its
    // file until the next rotation rather than end, and says so where a person sees it.
    fmt::print(stderr, "Não foi possível abrir o arquivo de log: {}\n", fd.error().Text());
  }
  auto conf = ReadJSONFile(GetPaths().ConfFile);
  if (!conf.ok()) {
    // Only the user at the screen may read the file: a tray whose session went to the
    // background keeps the threshold it read.
    if (w.thresholdRead && ReadRefused(GetPaths().ConfFile)) return {};
    w.threshold = kNotice;
    return conf.error();
  }
  w.threshold = LogLevelFromConfig(conf.value());
  w.thresholdRead = true;
  return {};
}

// The folder open at fd, with a final slash, for log lines.
std::string folderPath(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n)) + "/";
}

[[noreturn]] void criticalConfig(const Error& err) {
  Fatal({.Error = err, .Msg = "Não foi possível ler o arquivo de configuração: ", .STDOut = true});
}

// Writes all of data at the end of fd; false, with errno set, when the disk took only part.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends one line; the caller holds the lock. A full disk must neither stop the program nor
// spoil the file: a line that fits only in part is cut off again, since the next line would be
// glued to its half, and counted as lost. The first line that fits afterwards is preceded by one
// that says how many were lost, in the same write, so the two land or fail together.
void appendLine(Writer& w, const std::string& line) {
  struct stat st {};
  const bool sized = ::fstat(w.fd.get(), &st) == 0;
  std::string text;
  if (w.lost > 0) {
    const LevelInfo info = levelInfo(kWarning);
    text = fmt::format(
        "{}{} - {} - {} linhas do log não puderam ser gravadas (disco cheio?)"
        "\x1b[0m\n",
        info.colour, localTime(std::time(nullptr), "%Y-%m-%d %H:%M:%S"), info.name, w.lost);
  }
  text += line;
  if (writeAll(w.fd.get(), text)) {
    w.lost = 0;
    return;
  }
  // Nothing else is left to try when even the cut fails; the count still says what was lost.
  [[maybe_unused]] const int cut = sized ? ::ftruncate(w.fd.get(), st.st_size) : 0;
  ++w.lost;
}

void write(const LogEntry& e, const std::string& file_text) {
  Writer& w = writer();
  if (e.STDOut) {
    const std::string line = PlainText(e) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  {
    std::unique_lock lock(w.mu);
    if (!w.started) {
      if (Error conf_error = startLocked(w); !conf_error.ok()) {
        lock.unlock();
        criticalConfig(conf_error);
      }
    }
    // Unknown level numbers count as INFO, for the threshold too.
    const int level = (e.Level >= kCritical && e.Level <= kDebug) ? e.Level : kInfo;
    if (level <= w.threshold && w.fd) {
      const LevelInfo info = levelInfo(level);
      const std::string line =
          fmt::format("{}{} - {} - {}\x1b[0m\n", info.colour,
                      localTime(std::time(nullptr), "%Y-%m-%d %H:%M:%S"), info.name, file_text);
      appendLine(w, line);
    }
  }
  if (e.Level == kCritical) exitCritical();
}

std::string headerText(const HttpResponse& r) {
  std::string out = "map[";
  for (size_t i = 0; i < r.Header.size(); ++i) {
    if (i) out += ' ';
    out += r.Header[i].first + ":[" + r.Header[i].second + "]";
  }
  return out + "]";
}

}  // namespace

std::string PlainText(const LogEntry& e) {
  if (e.Level == kDebug && e.DebugData) return e.Msg + " " + *e.DebugData;
  if (!e.Error.ok()) return e.Msg + " " + e.Error.Text();
  return e.Msg;
}

std::string HTTPText(const LogEntry& e) {
  if (!e.HTTPResponse) return e.Msg;
  const HttpResponse& r = *e.HTTPResponse;
  if (e.Level == kDebug) {
    return fmt::format("{} &{{Status:{} StatusCode:{} Proto:{} Header:{} ContentLength:{}}} {}",
                       e.Msg, r.Status, r.StatusCode, r.Proto, headerText(r), r.Body.size(),
                       e.DebugData.value_or("<nil>"));
  }
  if (e.Level == kError) return fmt::format("{}: {} - {}", e.Msg, r.Status, r.Body);
  return fmt::format("{} {}", e.Msg, r.Status);
}

void Fatal(LogEntry e) {
  e.Level = kCritical;
  write(e, PlainText(e));
  exitCritical();  // write ends the process for this level already
}

void LogError(const std::string& msg, const Error& err) {
  LogEntry{.Level = kError, .Error = err, .Msg = msg}.New();
}

void LogWarning(const std::string& msg, const Error& err) {
  LogEntry{.Level = kWarning, .Error = err, .Msg = msg}.New();
}

void LogNotice(const std::string& msg) {
  LogEntry{.Level = kNotice, .Msg = msg}.New();
}

void LogInfo(const std::string& msg) {
  LogEntry{.Level = kInfo, .Msg = msg}.New();
}

void LogDebug(const std::string& msg) {
  LogEntry{.Level = kDebug, .Msg = msg}.New();
}

void LogEntry::New() const {
  write(*this, PlainText(*this));
}

void LogEntry::NewHTTP() const {
  write(*this, HTTPText(*this));
}

bool LogEntry::HasErrorPrint() const {
  if (!Error.ok()) {
    New();
    return true;
  }
  if (HTTPResponse && HTTPResponse->StatusCode != 200) {
    NewHTTP();
    return true;
  }
  return false;
}

void InitLog(std::string program_name, LogFileAccess access) {
  Writer& w = writer();
  std::lock_guard lock(w.mu);
  w.program = std::move(program_name);
  w.access = std::move(access);
}

void InitLog(std::string program_name, mode_t file_mode) {
  InitLog(std::move(program_name), LogFileAccess{.mode = file_mode, .group = "", .perUser = false});
}

std::string LogFileName(const std::string& log_dir, const std::string& program, time_t when) {
  return fmt::format("{}/{}-{}.log", log_dir, program, localTime(when, "%Y%m%d"));
}

int LogLevelFromConfig(const Json& conf) {
  const auto it = conf.find("log_level");
  if (it == conf.end() || !it->is_number()) return kNotice;
  const double v = std::trunc(it->get<double>());
  if (v >= 1 && v <= 6) return static_cast<int>(v);
  return kNotice;
}

int GetLogLevel() {
  auto conf = ReadJSONFile(GetPaths().ConfFile);
  if (!conf.ok()) criticalConfig(conf.error());
  return LogLevelFromConfig(conf.value());
}

void StartLog() {
  Writer& w = writer();
  std::unique_lock lock(w.mu);
  if (Error conf_error = startLocked(w); !conf_error.ok()) {
    lock.unlock();
    criticalConfig(conf_error);
  }
}

void Rotate() {
  {
    Writer& w = writer();
    std::lock_guard lock(w.mu);
    w.fd.reset();
    w.started = false;
  }
  StartLog();
  LogEntry{.Level = kDebug, .Msg = "Apagando arquivos de log com mais de 7 dias"}.New();
  if (Error err = removeOldLogFiles(7 * 24 * 3600); !err.ok()) {
    LogEntry{.Level = kDebug, .Error = err, .Msg = ""}.New();
  }
}

Error removeOldLogFiles(long max_age_seconds) {
  std::string program;
  LogFileAccess access;
  {
    Writer& w = writer();
    std::lock_guard lock(w.mu);
    program = w.program;
    access = w.access;
  }
  const uid_t self = ::geteuid();
  const time_t now = std::time(nullptr);
  const std::string& dir = GetPaths().LogDir;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};  // no folder, nothing to remove
  // Desktop users can write below the folder: every name is taken relative to the descriptor
  // of the folder that holds it, so a link swapped in for a folder never leads the removal out.
  return WalkFolder(fd, [&](int dir_fd, const std::string& name, const struct stat& st) -> Error {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != ".log") return {};
    if (name.rfind(program, 0) != 0) return {};
    if (!S_ISREG(st.st_mode)) return {};  // links and special files are never touched
    // Another user's file (their tray's) is theirs to keep or remove.
    if (st.st_uid != self) return {};
    if (now - st.st_mtime < max_age_seconds) {
      UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat now_st {};
      // Only a file of ours with one link: a link to another file must not change that file.
      if (file && ::fstat(file.get(), &now_st) == 0 && S_ISREG(now_st.st_mode) &&
          now_st.st_uid == self && now_st.st_nlink == 1) {
        settleAccess(file.get(), now_st, access);
      }
      return {};
    }
    const std::string path = folderPath(dir_fd) + name;
    LogEntry{.Level = kDebug, .Msg = fmt::format("Removendo o arquivo de log {}", path)}.New();
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return ErrnoError("remove " + path, errno);
    return {};
  });
}

}  // namespace ombrix
