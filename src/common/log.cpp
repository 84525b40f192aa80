#include "log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "files.h"
#include "json_text.h"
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
    case kCritical: return {"CRITICAL", "\x1b[35m"};
    case kError: return {"ERROR", "\x1b[31m"};
    case kWarning: return {"WARNING", "\x1b[33m"};
    case kNotice: return {"NOTICE", "\x1b[32m"};
    case kDebug: return {"DEBUG", "\x1b[36m"};
    default: return {"INFO", "\x1b[37m"};
  }
}

// The writer of this process. One lock guards the file descriptor, so Rotate never swaps it
// under a writing task and lines of different tasks never mix.
struct Writer {
  std::mutex mu;
  UniqueFd fd;
  int threshold = kNotice;
  std::string program = "ombrix-agent";
  mode_t mode = 0644;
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

// Opens the file of today without following links and insists on a regular file: the logs
// folder is writable by every desktop user, so a planted link must never redirect a root write.
Result<UniqueFd> openLogFile(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return ErrnoError("open " + path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("open " + path + ": not a regular file");
  // Only the owner may change the mode; another user's file is left as it is.
  if (st.st_uid == ::geteuid() && ::fchmod(fd.get(), mode) != 0) {
    return ErrnoError("chmod " + path, errno);
  }
  return fd;
}

// Opens the writer; the caller holds the lock. Returns false when the configuration could not
// be read (the caller then writes the CRITICAL entry).
bool startLocked(Writer& w, Error& conf_error) {
  const std::string path = LogFileName(GetPaths().LogDir, w.program, std::time(nullptr));
  auto fd = openLogFile(path, w.mode);
  if (!fd.ok()) {
    // Without its log the program cannot go on.
    fmt::print(stderr, "Não foi possível abrir o arquivo de log: {}\n", fd.error().Text());
    exitCritical();
  }
  w.fd = std::move(fd.value());
  auto conf = ReadJSONFile(GetPaths().ConfFile);
  if (!conf.ok()) {
    w.threshold = kNotice;
    conf_error = conf.error();
    return false;
  }
  w.threshold = LogLevelFromConfig(conf.value());
  return true;
}

void criticalConfig(const Error& err) {
  LogEntry{.Level = kCritical,
           .Error = err,
           .Msg = "Não foi possível ler o arquivo de configuração: ",
           .STDOut = true}
      .New();
  exitCritical();  // New already ended the process; kept for the compiler's sake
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
    if (!w.fd) {
      Error conf_error;
      if (!startLocked(w, conf_error)) {
        lock.unlock();
        criticalConfig(conf_error);
      }
    }
    // Unknown level numbers count as INFO, for the threshold too.
    const int level = (e.Level >= kCritical && e.Level <= kDebug) ? e.Level : kInfo;
    if (level <= w.threshold) {
      const LevelInfo info = levelInfo(level);
      const std::string line = fmt::format("{}{} - {} - {}\x1b[0m\n", info.colour,
                                           localTime(std::time(nullptr), "%Y-%m-%d %H:%M:%S"),
                                           info.name, file_text);
      // One write per line; a failed write is ignored.
      [[maybe_unused]] const ssize_t n = ::write(w.fd.get(), line.data(), line.size());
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
  if (e.Error) return e.Msg + " " + e.Error.Text();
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

void LogEntry::New() const { write(*this, PlainText(*this)); }

void LogEntry::NewHTTP() const { write(*this, HTTPText(*this)); }

bool LogEntry::HasErrorPrint() const {
  if (Error) {
    New();
    return true;
  }
  if (HTTPResponse && HTTPResponse->StatusCode != 200) {
    NewHTTP();
    return true;
  }
  return false;
}

void InitLog(std::string program_name, mode_t file_mode) {
  Writer& w = writer();
  std::lock_guard lock(w.mu);
  w.program = std::move(program_name);
  w.mode = file_mode;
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
  Error conf_error;
  if (!startLocked(w, conf_error)) {
    lock.unlock();
    criticalConfig(conf_error);
  }
}

void Rotate() {
  {
    Writer& w = writer();
    std::lock_guard lock(w.mu);
    w.fd.reset();
  }
  StartLog();
  LogEntry{.Level = kDebug, .Msg = "Apagando arquivos de log com mais de 7 dias"}.New();
  if (Error err = removeOldLogFiles(7 * 24 * 3600)) {
    LogEntry{.Level = kDebug, .Error = err, .Msg = ""}.New();
  }
}

namespace {

// Walks a folder in lexical order without following links; stops at the first error that
// visit returns.
template <class Visit>
Error walkSorted(const std::string& dir, Visit&& visit) {
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {};
    while (dirent* ent = ::readdir(d)) {
      const std::string name = ent->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = dir.back() == '/' ? dir + name : dir + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;  // unreadable entries are passed over
    if (S_ISDIR(st.st_mode)) {
      if (Error err = walkSorted(path, visit)) return err;
      continue;
    }
    if (Error err = visit(path, name, st)) return err;
  }
  return {};
}

}  // namespace

Error removeOldLogFiles(long max_age_seconds) {
  const std::string program = [] {
    Writer& w = writer();
    std::lock_guard lock(w.mu);
    return w.program;
  }();
  const time_t now = std::time(nullptr);
  return walkSorted(GetPaths().LogDir, [&](const std::string& path, const std::string& name,
                                           const struct stat& st) -> Error {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != ".log") return {};
    if (name.rfind(program, 0) != 0) return {};
    if (!S_ISREG(st.st_mode)) return {};  // links and special files are never touched
    if (now - st.st_mtime < max_age_seconds) return {};
    LogEntry{.Level = kDebug, .Msg = fmt::format("Removendo o arquivo de log {}", path)}.New();
    if (::unlink(path.c_str()) != 0) return ErrnoError("remove " + path, errno);
    return {};
  });
}

}  // namespace ombrix
