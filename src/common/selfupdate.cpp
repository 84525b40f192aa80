#include "selfupdate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <strings.h>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bspatch.h"
#include "build_config.h"
#include "child_process.h"
#include "files.h"
#include "http_client.h"
#include "json_text.h"
#include "log.h"
#include "server.h"
#include "unique_resource.h"
#include "web_api.h"

namespace ombrix::update {
namespace {

constexpr const char kPlatform[] = "linux-amd64";
// Our executables are a few tens of MiB; anything far beyond is not one of them.
constexpr size_t kMaxExecutable = 256u * 1024 * 1024;
constexpr size_t kMaxInfoDocument = 1024 * 1024;

struct ProcessTarget {
  Target target;
  std::function<bool()> service_restart;
  std::function<void()> restart_gate;
  std::optional<TrialSettings> trial;
};

ProcessTarget& processTarget() {
  static ProcessTarget t;
  return t;
}

// Starts a fresh instance of the executable and ends this process with status 15. The new
// instance starts as a fresh start would: no signal blocked, default handlers.
[[noreturn]] void handOver(const ProcessTarget& p) {
  const std::string& exe = p.target.Executable;
  const Error err =
      exe.empty() ? ErrnoError("fork/exec " + exe, ENOENT) : StartDetached(exe, {exe});
  if (!err.ok()) {
    LogError(fmt::format("Erro ao executar a nova instancia de {}: ", p.target.Program), err);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(15);
}

std::mutex& runMutex() {
  static std::mutex m;
  return m;
}

// One line on standard error, prefixed with the local date and time.
void stderrLine(const std::string& text) {
  const time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  std::fflush(stderr);
}

}  // namespace

// The text is checked here first: the library's decoder also takes blanks around the text and
// leaves the padding's bytes in its output.
Result<std::string> DecodeBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return Error::New("dados base64 inválidos: tamanho incorreto");
  size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return Error::New("dados base64 inválidos: preenchimento incorreto");
  if (const size_t bad = text.substr(0, text.size() - padding).find_first_not_of(kAlphabet);
      bad != std::string_view::npos) {
    return Error::New(fmt::format("dados base64 inválidos no byte {} da entrada", bad));
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return Error::New("dados base64 inválidos");
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

namespace {

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(md), len);
}

void endInflate(z_stream* s) {
  inflateEnd(s);
  delete s;
}
using UniqueInflate = UniqueResource<z_stream*, endInflate, nullptr>;

// A gzip stream decompressed in memory, bounded by max_size.
Result<std::string> gunzip(std::string_view data, size_t max_size) {
  auto* raw = new z_stream{};
  if (inflateInit2(raw, 16 + MAX_WBITS) != Z_OK) {
    delete raw;
    return Error::New("gzip: falha ao iniciar");
  }
  UniqueInflate stream(raw);
  z_stream& s = *stream.get();
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  if (data.size() > std::numeric_limits<uInt>::max())
    return Error::New("gzip: entrada grande demais");
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    const int rc = inflate(&s, Z_NO_FLUSH);
    const size_t got = sizeof buf - s.avail_out;
    if (out.size() + got > max_size) return Error::New("gzip: arquivo descompactado grande demais");
    out.append(buf, got);
    if (rc == Z_STREAM_END) return out;
    if (rc == Z_BUF_ERROR && s.avail_in == 0) return Error::New("gzip: fim inesperado dos dados");
    if (rc != Z_OK) return Error::New(std::string("gzip: ") + (s.msg ? s.msg : "dados inválidos"));
  }
}

// A GET whose answer must be 200; the body is bounded.
Result<std::string> fetch(const std::string& url, size_t max_body) {
  auto r = http::Do({.url = url, .max_body = max_body});
  if (!r.ok()) return r.error();
  if (r->StatusCode != 200)
    return Error::New(fmt::format("bad http status from {}: {}", url, r->Status));
  return std::move(r->Body);
}

// RFC 3339 in local time with the zone's offset, "Z" in UTC.
std::string rfc3339(time_t when) {
  struct tm local {};
  localtime_r(&when, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  if (local.tm_gmtoff == 0) return std::string(text) + "Z";
  const long off = local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff;
  return fmt::format("{}{}{:02}:{:02}", text, local.tm_gmtoff < 0 ? '-' : '+', off / 3600,
                     (off % 3600) / 60);
}

Error writeCheckTime(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const long extra = std::uniform_int_distribution<long>(0, 24 * 3600 - 1)(rng);
  const time_t due = std::time(nullptr) + 24 * 3600 + extra;
  return WriteFileAtomic(path, rfc3339(due), 0644);
}

struct Layout {
  std::string dir;         // the executable's folder
  std::string exe;         // the executable
  std::string new_path;    // .<name>.new
  std::string old_path;    // .<name>.old
  std::string prev_path;   // .<name>.prev: the last build that proved itself, during a trial
  std::string trial_path;  // .<name>.trial: the trial's record
  std::string update_dir;
};

Layout layoutOf(const Target& t) {
  const std::filesystem::path exe(t.Executable);
  Layout l;
  l.dir = exe.parent_path().string();
  l.exe = t.Executable;
  const std::string name = exe.filename().string();
  l.new_path = l.dir + "/." + name + ".new";
  l.old_path = l.dir + "/." + name + ".old";
  l.prev_path = l.dir + "/." + name + ".prev";
  l.trial_path = l.dir + "/." + name + ".trial";
  std::string folder = fmt::format(".update-{}", t.Program);
  if (t.Program == "ombrix-tray" && exe.parent_path().filename() != "tray")
    folder = "tray/" + folder;
  l.update_dir = l.dir + "/" + folder;
  return l;
}

// The folder must accept new files before anything is downloaded.
Error probeWritable(const Layout& l) {
  UniqueFd fd(
      ::open(l.new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!fd) return ErrnoError("open " + l.new_path, errno);
  fd.reset();
  if (::unlink(l.new_path.c_str()) != 0) return ErrnoError("remove " + l.new_path, errno);
  return {};
}

Error writeNewExecutable(const std::string& path, std::string_view data) {
  // Whatever an interrupted earlier run left is not ours to trust.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove " + path, errno);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!fd) return ErrnoError("open " + path, errno);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::unlink(path.c_str());
      return ErrnoError("write " + path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return ErrnoError("sync " + path, err);
  }
  return {};
}

// ---- Trial of a new build ------------------------------------------------------------------
//
// An update replaces the executable while the agent runs; nothing proves that the new build can
// start, reach the broker and take commands until it has done so. So the agent keeps the build
// it ran before as .<name>.prev and records a trial in .<name>.trial (JSON: the offered version,
// a deadline, the starts counted so far, the trial build's process id, whether it ran as a
// service). The trial ends in one of three ways:
//  - the new build connects to the broker (ConfirmTrial): the previous build and the record are
//    removed;
//  - the new build starts more than max_starts times without connecting (NoteTrialStart, when
//    the init system keeps restarting a build that fails after it started): it brings the
//    previous build back itself and restarts into it;
//  - the deadline passes (a build that exits at once, cannot start at all because a shared
//    library is missing, or never connects): the guard does it. The guard is the previous
//    executable, started just before the restart into the new build with the "updateGuard"
//    command, out of the service's reach (a transient unit of its own under systemd, else a
//    detached process in a group of its own), so the new build's failures and the init system's
//    restarts do not end it.
// Bringing back is one rename of .<name>.prev onto the executable's path, so the path names a
// complete build at every moment. The previous build is the last one that proved itself: an
// update during a trial replaces the build on trial and keeps it. Every change of the record
// happens under a lock on the folder, so the guard, the build on trial and a second update do not
// interleave.

struct TrialRecord {
  std::string offered;
  int64_t deadline = 0;  // seconds since the epoch
  int starts = 0;
  int64_t pid = 0;
  bool service = false;
};

// The folder's lock, held while the trial's files change.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

std::optional<TrialRecord> readTrial(const Layout& l) {
  auto text = ReadFile(l.trial_path, 64 * 1024);
  if (!text.ok()) return std::nullopt;
  TrialRecord r;
  auto json = ParseJSON(*text);
  if (json && json->is_object()) {
    r.offered = json->value("offered", std::string());
    r.deadline = json->value("deadline", int64_t{0});
    r.starts = json->value("starts", 0);
    r.pid = json->value("pid", int64_t{0});
    r.service = json->value("service", false);
  }
  return r;  // an unreadable record is still a trial, with its deadline passed
}

Error writeTrial(const Layout& l, const TrialRecord& r) {
  const Json json{{"offered", r.offered},
                  {"deadline", r.deadline},
                  {"starts", r.starts},
                  {"pid", r.pid},
                  {"service", r.service}};
  return WriteFileAtomic(l.trial_path, EncodeCompact(json), 0600);
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Called under no lock by swapIn, before the new build takes the executable's path.
Error beginTrial(const Layout& l, const std::string& offered, const TrialSettings& settings) {
  FolderLock lock(l.dir);
  const bool pending = FileExist(l.trial_path) && FileExist(l.prev_path);
  if (!pending) {
    // The running build is the one to come back to.
    if (::unlink(l.prev_path.c_str()) != 0 && errno != ENOENT)
      return ErrnoError("remove " + l.prev_path, errno);
    if (::link(l.exe.c_str(), l.prev_path.c_str()) != 0)
      return ErrnoError(fmt::format("link {} {}", l.exe, l.prev_path), errno);
  }
  const TrialRecord r{.offered = offered, .deadline = nowSeconds() + settings.window.count()};
  if (Error err = writeTrial(l, r); !err.ok()) {
    if (!pending) ::unlink(l.prev_path.c_str());
    return err;
  }
  return {};
}

// Puts the previous build back on the executable's path and ends the trial. Under the lock.
Error restorePrevious(const Layout& l, const std::string& why) {
  if (::rename(l.prev_path.c_str(), l.exe.c_str()) != 0) {
    const Error err = ErrnoError(fmt::format("rename {} {}", l.prev_path, l.exe), errno);
    LogError("Falha ao restaurar a versão anterior: ", err);
    return err;
  }
  ::unlink(l.trial_path.c_str());
  [[maybe_unused]] const Error synced = SyncDir(l.dir);
  LogEntry{.Level = kWarning,
           .Msg = fmt::format("Atualização revertida: {}; a versão anterior foi restaurada", why),
           .STDOut = true}
      .New();
  return {};
}

// Whether pid runs the executable at path (or the file that path named before a rename).
bool runsExecutable(int64_t pid, const std::string& path) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
  return !ec && (exe == path || exe == path + " (deleted)");
}

// Ends the build on trial, known by its process id: checked through a descriptor of the process
// so that a recycled id is never signalled.
void endTrialBuild(int64_t pid, const std::string& exe) {
  if (pid <= 1) return;
  UniqueFd pidfd(PidfdOpen(static_cast<pid_t>(pid)));
  if (!pidfd || !runsExecutable(pid, exe)) return;
  for (int sig : {SIGTERM, SIGKILL}) {
    if (PidfdSendSignal(pidfd.get(), sig) != 0) return;
    pollfd pfd{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
    if (::poll(&pfd, 1, 10000) > 0) return;
  }
}

// The files of this program's trials, when it takes part in them.
std::optional<Layout> trialLayout(const ProcessTarget& p) {
  if (!p.trial || p.target.Executable.empty()) return std::nullopt;
  return layoutOf(p.target);
}

// Starts the guard from the previous executable.
void startGuard(const Layout& l, const std::string& program) {
  Error err;
  if (DirExist("/run/systemd/system") && FindProgram("systemd-run").ok()) {
    auto r = Exec({"systemd-run", "--unit=" + program + "-update-guard", "--collect", "--quiet",
                   l.prev_path, "updateGuard"},
                  {.timeout = std::chrono::seconds(30)});
    if (!r.ok()) {
      err = r.error();
    } else if (!r->Success()) {
      err = Error::New("systemd-run: " + r->StateText());
    }
  } else {
    err = StartDetached(l.prev_path, {l.prev_path, "updateGuard"},
                        {.own_group = true, .quiet = true});
  }
  if (!err.ok()) {
    LogError("Falha ao iniciar a guarda da atualização: ", err);
  }
}

// Puts the new executable in place with one rename onto the path, so that the path names a
// complete program at every moment; a crash at any step leaves the old or the new one there.
// The previous one is kept under the old name by a hard link until the rename has landed.
Error swapIn(const Layout& l, std::string_view data, const std::string& offered = {},
             const std::optional<TrialSettings>& trial = std::nullopt) {
  if (Error err = writeNewExecutable(l.new_path, data); !err.ok()) return err;
  auto fail = [&](const std::string& what, int err) {
    ::unlink(l.new_path.c_str());
    ::unlink(l.old_path.c_str());
    return ErrnoError(what, err);
  };
  if (::unlink(l.old_path.c_str()) != 0 && errno != ENOENT)
    return fail("remove " + l.old_path, errno);
  if (::link(l.exe.c_str(), l.old_path.c_str()) != 0)
    return fail(fmt::format("link {} {}", l.exe, l.old_path), errno);
  if (trial) {
    if (Error err = beginTrial(l, offered, *trial); !err.ok()) {
      ::unlink(l.new_path.c_str());
      ::unlink(l.old_path.c_str());
      return err;
    }
  }
  if (::rename(l.new_path.c_str(), l.exe.c_str()) != 0)
    return fail(fmt::format("rename {} {}", l.new_path, l.exe), errno);
  // The rename must reach the disk before the previous build's last name goes. The new build
  // is in place either way; a failed sync is still reported, as the disk may not hold it.
  const Error synced = SyncDir(l.dir);
  ::unlink(l.old_path.c_str());
  return synced;
}

// Fetches the offered build and swaps it in; the offered version on success.
Result<std::string> fetchAndSwap(const Target& t, const Layout& l, const std::string& channel) {
  if (t.Executable.empty())
    return Error::New("atualização: caminho do programa em execução desconhecido");
  auto old = ReadFile(t.Executable, kMaxExecutable);
  if (!old.ok()) return old.error();

  auto body = fetch(fmt::format(webapi::kUpdateInfoDocument, channel, kPlatform), kMaxInfoDocument);
  if (!body.ok()) return body.error();
  auto info = DecodeInfo(*body);
  if (!info.ok()) return info.error();
  auto digest = DecodeBase64(info->Sha256);
  if (!digest.ok()) return digest.error();
  if (digest->size() != 32) return Error::New("bad cmd hash in info");
  if (info->Version == t.Version) return info->Version;

  std::string fresh;
  const std::string patch_url = fmt::format(webapi::kUpdatePatch, channel, QueryEscape(t.Version),
                                            QueryEscape(info->Version), kPlatform);
  auto patch = fetch(patch_url, kMaxExecutable);
  Result<std::string> patched =
      patch.ok() ? ApplyPatch(*old, *patch, kMaxExecutable) : Result<std::string>(patch.error());
  if (patched.ok() && sha256(*patched) == *digest) {
    fresh = std::move(*patched);
  } else {
    stderrLine(patched.ok() ? "update: hash mismatch from patched binary"
                            : "update: patching binary, " + patched.error().Text());
    const std::string bin_url =
        fmt::format(webapi::kUpdateBinary, channel, QueryEscape(info->Version), kPlatform);
    auto gz = fetch(bin_url, kMaxExecutable);
    auto full = gz.ok() ? gunzip(*gz, kMaxExecutable) : Result<std::string>(gz.error());
    if (!full.ok()) {
      stderrLine("update: fetching full binary, " + full.error().Text());
      return full.error();
    }
    if (sha256(*full) != *digest) {
      stderrLine("update: hash mismatch from full binary");
      return Error::New("new file hash mismatch after patch");
    }
    fresh = std::move(*full);
  }
  old = Error();  // the running executable's bytes are no longer needed
  if (Error err = swapIn(l, fresh, info->Version, processTarget().trial); !err.ok()) return err;
  return info->Version;
}

// Version parts as numbers, or none when a part is not all digits.
std::optional<std::vector<std::string>> numericParts(const std::string& v) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = v.find('.', start);
    std::string part = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    part.erase(0, std::min(part.find_first_not_of('0'), part.size()));
    parts.push_back(std::move(part));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

int compareNumber(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

void logError(const Error& err) {
  LogError("Ocorreu um erro ao buscar as atualizações: ", err);
}

}  // namespace

Error SwapExecutable(const std::string& executable, std::string_view data) {
  return swapIn(layoutOf({.Executable = executable}), data);
}

void Init(std::string program, std::string version, std::function<bool()> service_restart) {
  auto& p = processTarget();
  p.target.Program = std::move(program);
  p.target.Version = std::move(version);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  p.target.Executable = ec ? std::string() : exe.string();
  p.service_restart = std::move(service_restart);
}

void SetRestartGate(std::function<void()> gate) {
  processTarget().restart_gate = std::move(gate);
}

void SetLegacy(std::string legacy) {
  processTarget().target.Legacy = std::move(legacy);
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string ChannelURL(const std::string& base_url, const std::string& program,
                       const std::string& legacy) {
  std::string channel = fmt::format(webapi::kAgentUpdate, base_url, program);
  if (legacy == "true") channel = fmt::format("{}-legacy", channel);
  return channel;
}

std::string TitleCase(std::string_view text) {
  std::string out(text);
  bool start = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    const bool word = std::isalnum(u) || c == '_' || u >= 0x80;
    if (word && start) c = static_cast<char>(std::toupper(u));
    start = !word;
  }
  return out;
}

bool VersionNewer(const std::string& offered, const std::string& current) {
  const auto a = numericParts(offered);
  const auto b = numericParts(current);
  if (!a || !b) return offered > current;
  for (size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
    const std::string& x = i < a->size() ? (*a)[i] : std::string();
    const std::string& y = i < b->size() ? (*b)[i] : std::string();
    if (const int c = compareNumber(x, y); c != 0) return c > 0;
  }
  return false;
}

Result<Info> DecodeInfo(std::string_view body) {
  auto parsed = ReadJSON(body);
  if (!parsed.ok()) return parsed.error();
  const Json& doc = parsed.value();
  Info info;
  if (doc.is_null()) return info;
  if (!doc.is_object())
    return Error::New("informações da atualização: o documento não é um objeto JSON");
  const auto field = [&doc](const char* key, std::string& out) -> Error {
    auto it = doc.find(key);
    if (it == doc.end()) {
      for (auto i = doc.begin(); i != doc.end(); ++i) {
        if (strcasecmp(i.key().c_str(), key) == 0) {
          it = i;
          break;
        }
      }
    }
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string())
      return Error::New(fmt::format("informações da atualização: {} não é um texto", key));
    out = it->get<std::string>();
    return {};
  };
  if (Error err = field("Version", info.Version); !err.ok()) return err;
  if (Error err = field("Sha256", info.Sha256); !err.ok()) return err;
  if (Error err = field("Md5Sum", info.Md5Sum); !err.ok()) return err;
  return info;
}

bool Check(const Target& t, const std::string& base_url) {
  std::unique_lock lock(runMutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    LogDebug("Atualização já em andamento");
    return false;
  }
  LogNotice("Verificando atualizações");
  if (t.Dev) {
    LogNotice("Agente em versão de desenvolvimento. Não será atualizado.");
    return false;
  }
  if (t.Beta) {
    LogNotice("Agente em versão beta. Não será atualizado.");
    return false;
  }
  if (t.Executable.empty()) {
    logError(Error::New("atualização: caminho do programa em execução desconhecido"));
    return false;
  }
  const std::string channel = ChannelURL(base_url, t.Program, t.Legacy);
  const Layout l = layoutOf(t);
  if (Error err = MkdirAll(l.update_dir, 0755); !err.ok()) {
    logError(err);
    return false;
  }
  std::string offered;
  // The check-time file is only written, for whoever looks; every run checks. A folder that
  // cannot take it (a full disk) cannot take the new build either: no update is tried, and why
  // is logged.
  bool attempt = false;
  if (t.Version != "dev") {
    const Error written = writeCheckTime(l.update_dir + "cktime");
    if (!written.ok()) logError(written);
    attempt = written.ok();
  }
  if (attempt) {
    if (Error err = probeWritable(l); !err.ok()) {
      logError(err);
      return false;
    }
    auto got = fetchAndSwap(t, l, channel);
    if (!got.ok()) {
      logError(got.error());
      return false;
    }
    offered = std::move(*got);
  }
  LogDebug(fmt::format("Versão atual: {} - Versão no servidor: {}", t.Version, offered));
  return VersionNewer(offered, t.Version);
}

void Run() {
  const ProcessTarget& p = processTarget();
  Target t = p.target;
  t.Dev = ParseBool(build::kDev).value_or(false);
  t.Beta = ParseBool(build::kBeta).value_or(false);
  if (!Check(t, GetOmbrixURL())) return;
  if (p.trial && !t.Executable.empty()) startGuard(layoutOf(t), t.Program);
  restartApp();
}

void EnableTrial(TrialSettings settings) {
  processTarget().trial = settings;
}

void NoteTrialStart(bool as_service) {
  const ProcessTarget& p = processTarget();
  const auto layout = trialLayout(p);
  if (!layout) return;
  const Layout& l = *layout;
  {
    FolderLock lock(l.dir);
    auto r = readTrial(l);
    if (!r) return;
    if (!FileExist(l.prev_path)) {
      ::unlink(l.trial_path.c_str());  // nothing to come back to
      return;
    }
    ++r->starts;
    r->pid = ::getpid();
    r->service = as_service;
    if (r->starts <= p.trial->max_starts) {
      if (Error err = writeTrial(l, *r); !err.ok()) {
        LogError("Falha ao registrar o início da versão: ", err);
      }
      LogNotice(fmt::format("Versão {} em teste: início {} de {}", r->offered, r->starts,
                            p.trial->max_starts));
      return;
    }
    const std::string why = fmt::format("a versão {} iniciou {} vezes sem se conectar ao broker",
                                        r->offered, r->starts - 1);
    if (!restorePrevious(l, why).ok()) return;
  }
  // The previous build is on the path again: start it in place of this one.
  if (p.service_restart && p.service_restart()) return;
  handOver(p);
}

void ConfirmTrial() {
  const auto layout = trialLayout(processTarget());
  if (!layout) return;
  const Layout& l = *layout;
  FolderLock lock(l.dir);
  auto r = readTrial(l);
  if (!r) return;
  ::unlink(l.prev_path.c_str());
  ::unlink(l.trial_path.c_str());
  [[maybe_unused]] const Error synced = SyncDir(l.dir);
  LogNotice(fmt::format("Atualização confirmada: a versão {} conectou-se ao broker", r->offered));
}

Result<std::string> GuardTrial(const std::function<Error()>& restart_service) {
  const ProcessTarget& p = processTarget();
  // Run from the previous executable: the path the service runs is the one without ".prev".
  std::string exe = p.target.Executable;
  const std::filesystem::path self(exe);
  std::string name = self.filename().string();
  if (name.size() > 6 && name.front() == '.' && name.ends_with(".prev")) {
    exe = (self.parent_path() / name.substr(1, name.size() - 6)).string();
  }
  const Layout l = layoutOf({.Executable = exe});
  LogInfo("Guarda da atualização iniciada");
  for (;;) {
    std::optional<TrialRecord> r;
    {
      FolderLock lock(l.dir);
      r = readTrial(l);
      if (!r || !FileExist(l.prev_path)) return std::string("Avaliação da nova versão encerrada");
      if (nowSeconds() >= r->deadline) {
        const std::string why =
            fmt::format("a versão {} não se conectou ao broker no tempo previsto", r->offered);
        if (Error err = restorePrevious(l, why); !err.ok()) return err;
      } else {
        r.reset();
      }
    }
    if (!r) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (r->service && restart_service) {
      if (Error err = restart_service(); !err.ok()) {
        LogError("Falha ao reiniciar o serviço: ", err);
        return err;
      }
      return std::string("Versão anterior restaurada");
    }
    endTrialBuild(r->pid, exe);
    if (Error err = StartDetached(exe, {exe}); !err.ok()) {
      LogError("Falha ao iniciar a versão restaurada: ", err);
      return err;
    }
    return std::string("Versão anterior restaurada");
  }
}

void restartApp() {
  const ProcessTarget& p = processTarget();
  if (p.restart_gate) p.restart_gate();
  const std::string title = TitleCase(p.target.Program);
  LogEntry{.Level = kNotice, .Msg = fmt::format("{} Ombrix atualizado", title), .STDOut = true}
      .New();
  if (p.service_restart && p.service_restart()) return;

  LogEntry{.Level = kNotice, .Msg = fmt::format("Reiniciando o {}", title), .STDOut = true}.New();
  const std::string& exe = p.target.Executable;
  LogDebug(fmt::format("Vou executar uma nova instancia de {}", exe));
  handOver(p);
}

Result<Info> GetInfo(const std::string& name) {
  const std::string url = fmt::format(webapi::kAgentUpdateInfo, GetOmbrixURL(), name, "linux");
  auto r = http::Get(url);
  if (!r.ok()) return r.error();
  return DecodeInfo(r->Body);
}

}  // namespace ombrix::update
