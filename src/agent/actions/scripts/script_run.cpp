#include "actions/scripts/script_run.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "database.h"
#include "files.h"
#include "log.h"
#include "server.h"
#include "settings.h"
#include "unique_resource.h"
#include "web_api.h"

namespace ombrix {
namespace {

using std::chrono::steady_clock;

// The last element of a path, as path tools name it: trailing slashes are dropped, a name of
// slashes only is "/" and an empty name is ".". Not LastPathComponent (actions/downloads.h),
// which gives nothing for "", "." and "..": here the type is still appended, so "" and ".." make
// the files "..sh" and "...sh" inside the scripts folder.
std::string lastComponent(std::string name) {
  if (name.empty()) return ".";
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name == "/") return name;
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// How long a run waits for its interpreter to open the script before it lets the next run of
// the same name replace the file. Interpreters open it within milliseconds; this only bounds an
// interpreter that never reads its script.
constexpr auto kInterpreterOpenBound = std::chrono::seconds(5);

// Waits until the file watched by watch has been opened twice (the exec, then the interpreter),
// the child has ended, or the bound has passed.
void waitForInterpreter(int watch, const ChildProcess& child) {
  const auto deadline = steady_clock::now() + kInterpreterOpenBound;
  int opens = 0;
  alignas(inotify_event) char buf[4096];
  while (opens < 2 && !child.Exited() && steady_clock::now() < deadline) {
    pollfd pfd{watch, POLLIN, 0};
    if (::poll(&pfd, 1, 10) <= 0) continue;
    const ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t off = 0; n > 0 && off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->mask & IN_OPEN) ++opens;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

void closeDir(DIR* d) {
  ::closedir(d);
}
using UniqueDir = UniqueResource<DIR*, closeDir, nullptr>;

std::string cutNote(size_t dropped) {
  return dropped == 0 ? std::string()
                      : fmt::format("\n[saída cortada: {} bytes descartados]", dropped);
}

}  // namespace

ScriptLimit ParseScriptLimit(const std::string& text) {
  ScriptLimit limit;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // A lone sign, a second sign or anything after the digits is not a number.
  const bool bad = digits.empty() || (text.front() == '+' && digits.front() == '-') ||
                   (ec != std::errc() && ec != std::errc::result_out_of_range) || ptr != end;
  if (bad) {
    limit.error = Error::New(fmt::format("leitura do tempo limite {:?}: sintaxe inválida", text));
  } else if (ec == std::errc::result_out_of_range) {
    limit.error =
        Error::New(fmt::format("leitura do tempo limite {:?}: valor fora do intervalo", text));
  } else {
    limit.seconds = value;
  }
  return limit;
}

std::string ScriptFile(const std::string& scripts_dir, const std::string& name,
                       const std::string& type) {
  return fmt::format("{}/{}.{}", scripts_dir, lastComponent(name), type);
}

std::string FormatFinishDate(const timespec& when) {
  tm local{};
  const time_t secs = when.tv_sec;
  localtime_r(&secs, &local);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  std::string out(buf, n);
  if (when.tv_nsec > 0) {
    std::string frac = fmt::format("{:09d}", when.tv_nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

std::string ScriptLogText(const ExecResult& output, const Error& err) {
  std::string text =
      output.out + cutNote(output.out_dropped) + "\n" + output.err + cutNote(output.err_dropped);
  if (!err.ok()) text += "\n" + err.Text();
  return ValidUTF8(text);
}

Error publishScriptActionUpdate(int64_t script_action_id, const Json& update) {
  LogEntry{.Level = kDebug,
           .Msg = fmt::format(
               "Informações que serão enviados para o sistema referente a ação de script {}: ",
               script_action_id),
           .DebugData = FormatValue(update)}
      .New();
  return Publish(webapi::kScriptActionUpdate, update);
}

struct ScriptActions::Outcome {
  bool started = false;
  bool timed_out = false;
  ExecResult output;  // what the script wrote, and how it ended when it did
  Error err;          // the run's error, if any
};

std::shared_ptr<std::mutex> ScriptActions::fileLock(const std::string& file) {
  std::lock_guard lock(files_mu_);
  auto& m = file_locks_[file];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

void ScriptActions::dropFileLock(const std::string& file) {
  std::lock_guard lock(files_mu_);
  // Only the map's own reference left: nobody waits for this file.
  if (auto it = file_locks_.find(file); it != file_locks_.end() && it->second.use_count() == 1) {
    file_locks_.erase(it);
  }
}

Result<ChildProcess> ScriptActions::writeAndStart(const std::string& file,
                                                  const std::string& body) {
  Result<ChildProcess> child = Error::New("script não iniciado");
  {
    const auto path_lock = fileLock(file);
    std::lock_guard lock(*path_lock);
    // The body goes to a fresh file that is then renamed over the name: a script still running
    // from the old file keeps reading its own body, and no reader ever sees half a write.
    if (Error err = WriteFileAtomic(file, body, 0700); !err.ok()) return err;
    // The kernel starts the interpreter with the file's name, and the interpreter opens that
    // name itself a moment later. Until then the name must keep pointing at this body. The
    // kernel's open for the exec is the first open of the file, the interpreter's the second.
    UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch && ::inotify_add_watch(watch.get(), file.c_str(), IN_OPEN) < 0) watch.reset();
    // A group of its own, so that a cancel or a time-out also ends what the script started.
    child =
        ChildProcess::Start(file, {file}, {.max_output = kScriptOutputLimit, .own_group = true});
    if (child.ok() && watch) waitForInterpreter(watch.get(), *child);
  }
  dropFileLock(file);
  return child;
}

void ScriptActions::useFile(const std::string& file) {
  std::lock_guard lock(files_mu_);
  ++file_users_[file];
}

void ScriptActions::releaseFile(const std::string& file) {
  std::lock_guard lock(files_mu_);
  auto it = file_users_.find(file);
  if (it == file_users_.end() || --it->second > 0) return;
  file_users_.erase(it);
  // Under the lock, so a run that starts now writes its body after this removal.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    LogWarning(fmt::format("Não foi possível remover o script {}: {}", file, std::strerror(errno)));
  }
}

Error PrepareScriptsDir(const std::string& folder) {
  // A trailing slash would make the opening follow a link put in the folder's place.
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Error() : ErrnoError("open " + dir, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + dir, errno);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return ErrnoError("chmod " + dir, errno);
  }
  // No script runs before the start-up is done: whatever is there was left by an earlier run
  // (a body written before scripts were removed, or one cut off by a stop).
  const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return ErrnoError("open " + dir, errno);
  UniqueDir listing(::fdopendir(copy));
  if (!listing) {
    const int err = errno;
    ::close(copy);
    return ErrnoError("open " + dir, err);
  }
  Error first;
  while (const dirent* e = ::readdir(listing.get())) {
    struct stat entry {};
    if (::fstatat(fd.get(), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(entry.st_mode))
      continue;
    if (::unlinkat(fd.get(), e->d_name, 0) != 0 && first.ok()) {
      first = ErrnoError(fmt::format("remove {}/{}", dir, e->d_name), errno);
    }
  }
  return first;
}

void ScriptActions::track(int64_t id, const std::shared_ptr<ChildProcess>& child,
                          steady_clock::time_point deadline) {
  std::lock_guard lock(running_mu_);
  running_[id].push_back({child, deadline});
}

void ScriptActions::untrack(int64_t id, const std::shared_ptr<ChildProcess>& child) {
  std::lock_guard lock(running_mu_);
  auto it = running_.find(id);
  if (it == running_.end()) return;
  std::erase_if(it->second, [&](const Running& r) { return r.child == child; });
  if (it->second.empty()) running_.erase(it);
}

bool ScriptActions::WaitForRuns(steady_clock::duration most) {
  // After its limit a script is killed at once; its report then needs the drain and a post.
  constexpr auto kReportGrace = std::chrono::seconds(60);
  const auto cap = steady_clock::now() + most;
  std::unique_lock lock(running_mu_);
  while (runs_ > 0) {
    auto until = cap;
    if (!running_.empty()) {
      auto latest = steady_clock::time_point::min();
      for (const auto& [id, runs] : running_) {
        for (const auto& r : runs) latest = std::max(latest, r.deadline);
      }
      if (latest < cap - kReportGrace) until = latest + kReportGrace;
    }
    if (steady_clock::now() >= until) return false;
    runs_cv_.wait_until(lock, until);
  }
  return true;
}

ScriptActions::Outcome ScriptActions::execute(int64_t id, const std::string& name,
                                              const std::string& type, const std::string& body,
                                              const std::string& timeout) {
  Outcome o;
  if (type != "sh") {
    o.err = Error::New(fmt::format("Script type not supported by OS {}", "linux"));
    return o;
  }
  const std::string dir = GetPaths().ScriptsDir;
  // Script bodies carry a technician's secrets: root alone enters the folder.
  if (!DirExist(dir) && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    o.err = ErrnoError("mkdir " + dir, errno);
    return o;
  }
  const std::string file = ScriptFile(dir, name, type);
  // The file goes once the last run that uses it has ended: nothing of a body stays on disk
  // after its run (its outcome travels in the update, or waits in the durable queue).
  struct FileUse {
    ScriptActions& a;
    const std::string& file;
    FileUse(ScriptActions& actions, const std::string& f) : a(actions), file(f) { a.useFile(file); }
    ~FileUse() { a.releaseFile(file); }
    FileUse(const FileUse&) = delete;
    FileUse& operator=(const FileUse&) = delete;
  } use(*this, file);
  // Read before the start so that a bad limit cannot delay it; the limit counts from the wait.
  ScriptLimit limit = ParseScriptLimit(timeout);
  if (!limit.error.ok()) limit.seconds = default_limit_.count();

  auto started = writeAndStart(file, body);
  if (!started.ok()) {
    o.err = started.error();
    return o;
  }
  o.started = true;
  auto child = std::make_shared<ChildProcess>(std::move(started.value()));
  // Limits beyond a few centuries are as good as none, and would overflow the clock.
  constexpr int64_t kForever = int64_t{100} * 365 * 24 * 3600;
  const auto deadline =
      limit.seconds >= kForever
          ? steady_clock::time_point::max()
          : steady_clock::now() + std::chrono::seconds(std::max<int64_t>(limit.seconds, 0));
  track(id, child, deadline);
  if (Error err = UpsertScriptAction(id, child->Pid()); !err.ok()) {
    LogError(
        fmt::format("Não foi possível gravar o PID da ação de script {} no banco de dados: ", id),
        err);
  }

  // The outcome is the interpreter's: processes it left in the background may hold its output
  // open for as long as they live, so they are only given a short while to finish writing.
  if (child->WaitExitedUntil(deadline)) {
    child->WaitUntil(steady_clock::now() + kOutputDrainBound);
    o.output = child->Snapshot();
    if (!o.output.Success()) o.err = Error::New(o.output.StateText());
  } else {
    o.timed_out = true;
    if (Error err = child->SignalGroup(SIGKILL); !err.ok()) {
      LogError(fmt::format(
                   "Não foi possível finalizar a ação de script {} após o timeout de {} segundos: ",
                   id, limit.seconds),
               err);
    }
    // Only what was written until the kill counts; the group's end is waited for a short while.
    child->WaitUntil(steady_clock::now() + kOutputDrainBound);
    o.output = child->Snapshot();
    o.err = limit.error;
  }
  untrack(id, child);
  return o;
}

void ScriptActions::Run(int64_t id, const std::string& name, const std::string& type,
                        const std::string& body, const std::string& timeout) {
  // Counted until its outcome is posted or queued: a restart waits for that.
  struct Counted {
    ScriptActions& a;
    explicit Counted(ScriptActions& actions) : a(actions) {
      std::lock_guard lock(a.running_mu_);
      ++a.runs_;
    }
    ~Counted() {
      std::lock_guard lock(a.running_mu_);
      --a.runs_;
      a.runs_cv_.notify_all();
    }
  } counted(*this);
  Json update = {{"script_action_id", id}};
  LogNotice(
      fmt::format("Iniciando a execução do script \"{}.{}\" com o ID de ação {}", name, type, id));

  Outcome o = execute(id, name, type, body, timeout);

  std::string status = kScriptError;
  if (o.timed_out) {
    status = kScriptTimeout;
  } else if (o.started && o.output.Success()) {
    status = kScriptSuccess;
  }
  const std::string log_text = ScriptLogText(o.output, o.err);
  LogNotice(fmt::format("Ação de script {} finalizada com o status {}", id, status));
  LogEntry{
      .Level = kDebug, .Msg = fmt::format("Log da Ação de script {}: ", id), .DebugData = log_text}
      .New();

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  update["script_action_status"] = status;
  update["script_action_log"] = log_text;
  update["script_action_finish_date"] = FormatFinishDate(now);
  if (Error err = publishScriptActionUpdate(id, update); !err.ok()) {
    LogError(
        fmt::format(
            "Ocorreu um erro ao enviar a atualização da acao de script {} para o servidor: ", id),
        err);
    if (Error qerr = pending_.Add(id, update); !qerr.ok()) {
      LogError(
          fmt::format("Não foi possível guardar a atualização da ação de script {} para reenvio: ",
                      id),
          qerr);
    }
  }
  // The row goes only once the outcome reached the server or the queue: an agent that ends
  // during the post (a kill, a power loss) finds the row at its next start and reports the run
  // as interrupted, where it would otherwise be lost without a trace.
  if (Error err = DeleteScriptAction(id); !err.ok()) {
    LogError(
        fmt::format("Não foi possível remover o PID da ação de script {} no banco de dados: ", id),
        err);
  }
}

void ScriptActions::Cancel(int64_t id) {
  auto pid = GetScriptActionPID(id);
  if (!pid.ok()) {
    LogError(
        fmt::format(
            "Não foi possível obter o PID da ação de script {} do banco de dados para realizar o "
            "seu cancelamento: ",
            id),
        pid.error());
    return;
  }
  if (pid.value() <= 0) {
    LogNotice(fmt::format("Ação de script {} não está em execução; nada a cancelar", id));
    return;
  }
  // Only a child of this agent that has not been reaped is signalled. A row left by an earlier
  // run of the agent names a number that may belong to any process by now.
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lock(running_mu_);
    if (auto it = running_.find(id); it != running_.end()) {
      for (const auto& r : it->second) {
        if (r.child->Pid() == pid.value()) child = r.child;
      }
    }
  }
  if (!child) {
    LogWarning(
        fmt::format("A ação de script {} com PID {} não foi iniciada por esta execução do agente "
                    "ou já terminou; nenhum processo foi finalizado",
                    id, pid.value()));
    return;
  }
  LogNotice(fmt::format("Cancelando a ação de script {} com PID {}", id, pid.value()));
  // The whole group: what the script started goes with it.
  if (Error err = child->SignalGroup(SIGKILL); !err.ok()) {
    LogError(fmt::format("Ocorreu um erro ao tentar finalizar a ação de script {} com PID {} ", id,
                         pid.value()),
             err);
  }
}

void AwaitScriptsBeforeRestart(ScriptActions& scripts) {
  if (!scripts.WaitForRuns(std::chrono::hours(1))) {
    LogWarning("Reiniciando com ações de script ainda em execução após a espera máxima");
  }
}

Error ReportInterruptedScripts(ScriptUpdateQueue& pending) {
  auto ids = ListScriptActions();
  if (!ids.ok()) return ids.error();
  for (const int64_t id : *ids) {
    LogNotice(fmt::format("Ação de script {} interrompida por um reinício do agente", id));
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const Json update = {{"script_action_id", id},
                         {"script_action_status", kScriptError},
                         {"script_action_log", ScriptLogText({}, Error::New(kScriptInterrupted))},
                         {"script_action_finish_date", FormatFinishDate(now)}};
    // A start that ended between queueing the report and removing the row left both: the
    // report is in the queue already and is not queued twice.
    auto held = pending.Holds(id);
    if (!held.ok()) {
      LogError(
          fmt::format("Não foi possível guardar a atualização da ação de script {} para reenvio: ",
                      id),
          held.error());
      continue;
    }
    // The row goes only once the result is safe in the queue; else the next start tries again.
    if (Error err = *held ? Error() : pending.Add(id, update); !err.ok()) {
      LogError(
          fmt::format("Não foi possível guardar a atualização da ação de script {} para reenvio: ",
                      id),
          err);
      continue;
    }
    if (Error err = DeleteScriptAction(id); !err.ok()) {
      LogError(fmt::format(
                   "Não foi possível remover o PID da ação de script {} no banco de dados: ", id),
               err);
    }
  }
  return {};
}

}  // namespace ombrix
