#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "unique_resource.h"

extern char** environ;

namespace ombrix {
namespace {

struct Pipe {
  UniqueFd r, w;
  Error open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
    r.reset(fds[0]);
    w.reset(fds[1]);
    return {};
  }
};

// Where a child's standard stream goes, besides a descriptor of ours.
constexpr int kDevNull = -1;
constexpr int kInherited = -2;

// posix_spawn's file actions and attributes for a child that starts as any program would: no
// blocked signals, default dispositions for those the agent handles or ignores itself. Each
// standard stream is a descriptor of ours, /dev/null or the agent's own; nothing else of ours
// reaches it, whether or not it was opened close-on-exec (a library's socket, say): a root
// agent's descriptor in a user's program is the agent's power in that user's hands.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

  SpawnSetup(int in, int out, int err, bool own_group = false) {
    posix_spawn_file_actions_init(&actions);
    const int streams[] = {in, out, err};
    for (int fd = 0; fd < 3; ++fd) {
      if (streams[fd] >= 0) {
        posix_spawn_file_actions_adddup2(&actions, streams[fd], fd);
      } else if (streams[fd] == kDevNull) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
      }
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      posix_spawnattr_setpgroup(&attr, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The null-terminated array of C strings that exec takes; it points into `texts`.
std::vector<char*> cStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGABRT:
      return "aborted";
    case SIGKILL:
      return "killed";
    case SIGSEGV:
      return "segmentation fault";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return fmt::format("signal {}", sig);
  }
}

std::string ExecResult::StateText() const {
  if (signal != 0) return "signal: " + SignalName(signal);
  return fmt::format("exit status {}", exit_code);
}

std::optional<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    // An empty entry names the current folder. Built by appending: GCC 12 at -O3 reports a false
    // overlap (-Wrestrict) inside the chain of operator+ that would say the same.
    const std::string_view dir =
        colon == 0 || rest.empty() ? std::string_view(".") : rest.substr(0, colon);
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append(1, '/').append(name);
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<std::string> FindProgram(const std::string& name) {
  if (auto path = LookPath(name)) return *path;
  return Error::New(fmt::format("exec: {:?}: programa não encontrado no $PATH", name));
}

int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

struct ChildProcess::Shared {
  pid_t pid = -1;
  UniqueFd pidfd;
  // The collector's side: the two output pipes and the wake-up pipe of the handle's end, and the
  // input pipe with what is still to be written to it.
  UniqueFd out, err, wake_r, wake_w, in;
  std::string input;
  size_t written = 0;
  size_t max_output = 0;
  bool own_group = false;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool exited = false;     // its status is known
  bool reaped = false;     // its number is released; a group leader stays a zombie until then
  bool abandoned = false;  // the handle is gone; nobody reads the output any more
  ExecResult result;

  bool endedLocked() const { return exited && !out && !err; }
};

namespace {

void appendBounded(std::string& into, size_t& dropped, bool& truncated, const char* data, size_t n,
                   size_t max) {
  const size_t room = max > into.size() ? max - into.size() : 0;
  const size_t keep = std::min(room, n);
  into.append(data, keep);
  if (keep < n) {
    truncated = true;
    dropped += n - keep;
  }
}

// Makes fd the descriptor target of the child, open across exec.
bool moveFd(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Closes every descriptor from `from` on except `keep`, in a child between fork and exec (system
// calls only). Without close_range (kernels before 5.9) each number up to the limit is closed.
bool closeAllFrom(int from, int keep) {
  const auto closeRange = [](unsigned first, unsigned last) {
    if (first > last) return true;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return true;
    if (errno != ENOSYS) return false;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    const rlim_t end = std::min<rlim_t>(lim.rlim_cur, last + rlim_t{1});
    for (rlim_t fd = first; fd < end; ++fd) ::close(static_cast<int>(fd));
    return true;
  };
  const auto k = static_cast<unsigned>(keep);
  if (keep < from) return closeRange(static_cast<unsigned>(from), ~0U);
  return closeRange(static_cast<unsigned>(from), k - 1) && closeRange(k + 1, ~0U);
}

// Starts a child that takes on other credentials before exec: posix_spawn cannot change them,
// so this forks. Between fork and exec the child only makes system calls (the parent has other
// threads whose locks it must not touch), and the ids are set with the raw calls so that they
// apply to this one thread without glibc's all-threads broadcast. A failure before or at exec
// is sent back through a close-on-exec pipe and returned like posix_spawn's result. The child
// keeps its three streams and that pipe only: these are programs of another user.
int spawnAs(const Credentials& who, bool own_group, pid_t* pid, const char* path, int in_fd,
            int out_fd, int err_fd, char* const argv[], char* const envp[]) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  UniqueFd report_r(report[0]), report_w(report[1]);
  const pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    const int in = in_fd >= 0 ? in_fd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool ok = in >= 0 && moveFd(in, 0) && moveFd(out_fd, 1) && moveFd(err_fd, 2);
    ok = ok && closeAllFrom(3, report_w.get());
    ok = ok && (!own_group || ::setpgid(0, 0) == 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ok = ok && ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
    ok = ok && ::syscall(SYS_setgroups, who.groups.size(), who.groups.data()) == 0;
    ok = ok && ::syscall(SYS_setresgid, who.gid, who.gid, who.gid) == 0;
    ok = ok && ::syscall(SYS_setresuid, who.uid, who.uid, who.uid) == 0;
    if (ok) ::execve(path, argv, envp);
    const int e = errno;
    [[maybe_unused]] const ssize_t n = ::write(report_w.get(), &e, sizeof e);
    ::_exit(127);
  }
  report_w.reset();
  int e = 0;
  ssize_t got;
  while ((got = ::read(report_r.get(), &e, sizeof e)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof e)) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return e;
  }
  *pid = child;
  return 0;
}

}  // namespace

// Reads both streams and waits for the child through its pidfd, until the child has ended and
// its streams are closed. When the handle is dropped early it stops keeping output but still
// reaps the child, so no zombie is left behind. The leader of its own group is only reaped once
// the handle is gone, so that its group can be signalled until then.
void ChildProcess::collect(const std::shared_ptr<Shared>& sh) {
  char buf[65536];
  bool abandoned = false;
  while (true) {
    pollfd fds[5];
    nfds_t n = 0;
    int idx_out = -1, idx_err = -1, idx_pid = -1, idx_wake = -1, idx_in = -1;
    bool exited = false;
    {
      std::lock_guard lock(sh->mu);
      exited = sh->exited;
      abandoned = sh->abandoned;
    }
    // Input nobody waits for any more, or for a child that has ended, is not written.
    if (exited || abandoned) sh->in.reset();
    // Once nobody reads the output and the child is gone, what is left in the pipes (held open
    // by processes the child started) no longer matters.
    const bool streams_open = sh->out || sh->err;
    if (exited && (abandoned || (!streams_open && !sh->own_group))) break;
    if (sh->out) {
      idx_out = static_cast<int>(n);
      fds[n++] = {sh->out.get(), POLLIN, 0};
    }
    if (sh->err) {
      idx_err = static_cast<int>(n);
      fds[n++] = {sh->err.get(), POLLIN, 0};
    }
    if (!exited) {
      idx_pid = static_cast<int>(n);
      fds[n++] = {sh->pidfd.get(), POLLIN, 0};
    }
    if (!abandoned) {
      idx_wake = static_cast<int>(n);
      fds[n++] = {sh->wake_r.get(), POLLIN, 0};
    }
    if (sh->in) {
      idx_in = static_cast<int>(n);
      fds[n++] = {sh->in.get(), POLLOUT, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      // Nothing sensible is left to do but to wait for the child without reading.
      std::lock_guard lock(sh->mu);
      sh->out.reset();
      sh->err.reset();
      continue;
    }
    auto drain = [&](int idx, UniqueFd& fd, std::string ExecResult::*into,
                     size_t ExecResult::*dropped) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) return;
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
      std::lock_guard lock(sh->mu);
      if (got <= 0) {
        fd.reset();
        sh->cv.notify_all();
        return;
      }
      if (abandoned) return;
      appendBounded(sh->result.*into, sh->result.*dropped, sh->result.truncated, buf,
                    static_cast<size_t>(got), sh->max_output);
    };
    drain(idx_out, sh->out, &ExecResult::out, &ExecResult::out_dropped);
    drain(idx_err, sh->err, &ExecResult::err, &ExecResult::err_dropped);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put =
          ::write(sh->in.get(), sh->input.data() + sh->written, sh->input.size() - sh->written);
      if (put > 0) sh->written += static_cast<size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || sh->written >= sh->input.size()) {
        sh->in.reset();
      }
    }
    if (idx_pid >= 0 && (fds[idx_pid].revents & (POLLIN | POLLHUP | POLLERR))) {
      siginfo_t info{};
      const int keep = sh->own_group ? WNOWAIT : 0;
      if (::waitid(P_PIDFD, static_cast<id_t>(sh->pidfd.get()), &info, WEXITED | keep) == 0) {
        std::lock_guard lock(sh->mu);
        if (info.si_code == CLD_EXITED) {
          sh->result.exit_code = info.si_status;
        } else {
          sh->result.signal = info.si_status;
        }
        sh->exited = true;
        sh->reaped = !sh->own_group;
        sh->cv.notify_all();
      } else if (errno == ECHILD) {
        // Reaped by someone else: no status to report, but the child is gone all the same.
        std::lock_guard lock(sh->mu);
        sh->exited = sh->reaped = true;
        sh->cv.notify_all();
      }
    }
    if (idx_wake >= 0 && (fds[idx_wake].revents & (POLLIN | POLLHUP))) {
      std::lock_guard lock(sh->mu);
      sh->abandoned = true;
    }
  }
  bool reaped = false;
  {
    std::lock_guard lock(sh->mu);
    reaped = sh->reaped;
  }
  if (!reaped) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(sh->pidfd.get()), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
  }
  std::lock_guard lock(sh->mu);
  sh->reaped = true;
  sh->out.reset();
  sh->err.reset();
  sh->cv.notify_all();
}

ChildProcess::ChildProcess(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    ChildProcess old(std::move(*this));
    shared_ = std::move(o.shared_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  // Closing our end wakes the collector, which then only reaps.
  shared_->wake_w.reset();
}

Result<ChildProcess> ChildProcess::Start(const std::string& path,
                                         const std::vector<std::string>& argv,
                                         const Options& options) {
  if (argv.empty()) return Error::New("exec: nenhum argumento");
  Pipe in, out, err, wake;
  if (!options.input.empty()) {
    if (Error e = in.open(); !e.ok()) return e;
  }
  if (Error e = out.open(); !e.ok()) return e;
  if (!options.merge_stderr) {
    if (Error e = err.open(); !e.ok()) return e;
  }
  if (Error e = wake.open(); !e.ok()) return e;

  const int in_fd = in.r ? in.r.get() : kDevNull;
  const int err_fd = options.merge_stderr ? out.w.get() : err.w.get();
  const SpawnSetup setup(in_fd, out.w.get(), err_fd, options.own_group);
  const auto args = cStrings(argv);
  const auto envp = options.env ? cStrings(*options.env) : std::vector<char*>{};
  pid_t pid = -1;
  int rc = 0;
  // A file written just before (a script) may still be open for writing in the child of another
  // thread's process start, until that child's exec closes it; exec then fails with "text file
  // busy". That passes quickly, so try again for a short while before reporting it.
  for (int attempt = 0; attempt < 50; ++attempt) {
    char* const* env = options.env ? envp.data() : environ;
    rc = options.credentials
             ? spawnAs(*options.credentials, options.own_group, &pid, path.c_str(), in_fd,
                       out.w.get(), err_fd, args.data(), env)
             : ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, args.data(), env);
    if (rc != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (rc != 0) {
    return ErrnoError("exec " + (options.name_in_errors.empty() ? path : options.name_in_errors),
                      rc);
  }

  // Nobody else waits for our children, so the number still names this child here.
  UniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ErrnoError("pidfd_open", e);
  }

  auto sh = std::make_shared<Shared>();
  sh->pid = pid;
  sh->pidfd = std::move(pidfd);
  sh->out = std::move(out.r);
  sh->err = std::move(err.r);
  sh->wake_r = std::move(wake.r);
  sh->wake_w = std::move(wake.w);
  if (in.w) {
    // Written as the pipe drains, so a child that reads slowly never blocks the collector.
    ::fcntl(in.w.get(), F_SETFL, O_NONBLOCK);
    sh->in = std::move(in.w);
    sh->input = options.input;
  }
  sh->max_output = options.max_output;
  sh->own_group = options.own_group;
  // Our copies of the child's ends must go, or the streams would never report their end.
  in.r.reset();
  out.w.reset();
  err.w.reset();
  try {
    std::thread([sh] { collect(sh); }).detach();
  } catch (const std::system_error& e) {
    // Without its collector nobody would read the child's output or reap it: it goes at once,
    // and the caller learns that it could not be run.
    if (sh->own_group) ::kill(-pid, SIGKILL);
    PidfdSendSignal(sh->pidfd.get(), SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(sh->pidfd.get()), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    return Error::New(fmt::format("exec {}: sem thread para coletar a saída: {}", path, e.what()));
  }
  return ChildProcess(std::move(sh));
}

pid_t ChildProcess::Pid() const {
  return shared_ ? shared_->pid : -1;
}

Error ChildProcess::Signal(int sig) const {
  if (!shared_) return Error::New("processo não iniciado");
  std::lock_guard lock(shared_->mu);
  // A group leader stays a zombie for a while after its end; it is finished all the same.
  if (shared_->exited) return Error::New("processo já encerrado");
  // The pidfd names this child alone; after it has been reaped the kernel refuses (ESRCH).
  if (PidfdSendSignal(shared_->pidfd.get(), sig) != 0) {
    if (errno == ESRCH) return Error::New("processo já encerrado");
    return ErrnoError("signal", errno);
  }
  return {};
}

Error ChildProcess::SignalGroup(int sig) const {
  if (!shared_) return Error::New("processo não iniciado");
  if (!shared_->own_group) return Error::New("o processo não tem um grupo próprio");
  std::lock_guard lock(shared_->mu);
  // Until it is reaped, the leader keeps the group's id from naming anybody else's group.
  if (shared_->reaped) return Error::New("processo já encerrado");
  if (::kill(-shared_->pid, sig) != 0) {
    if (errno == ESRCH) return Error::New("processo já encerrado");
    return ErrnoError("signal", errno);
  }
  return {};
}

bool ChildProcess::WaitExitedUntil(std::chrono::steady_clock::time_point deadline) const {
  if (!shared_) return true;
  std::unique_lock lock(shared_->mu);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    shared_->cv.wait(lock, [&] { return shared_->exited; });
    return true;
  }
  return shared_->cv.wait_until(lock, deadline, [&] { return shared_->exited; });
}

bool ChildProcess::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  if (!shared_) return true;
  std::unique_lock lock(shared_->mu);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    shared_->cv.wait(lock, [&] { return shared_->endedLocked(); });
    return true;
  }
  return shared_->cv.wait_until(lock, deadline, [&] { return shared_->endedLocked(); });
}

ExecResult ChildProcess::Snapshot() const {
  if (!shared_) return {};
  std::lock_guard lock(shared_->mu);
  return shared_->result;
}

bool ChildProcess::Ended() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mu);
  return shared_->endedLocked();
}

bool ChildProcess::Exited() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mu);
  return shared_->exited;
}

Error StartDetached(const std::string& path, const std::vector<std::string>& argv,
                    const DetachedOptions& options) {
  if (argv.empty()) return Error::New("exec: nenhum argumento");
  const int stream = options.quiet ? kDevNull : kInherited;
  const SpawnSetup setup(stream, stream, stream, options.own_group);
  const auto args = cStrings(argv);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return ErrnoError("fork/exec " + path, rc);
  return {};
}

Result<ExecResult> Exec(const std::vector<std::string>& argv, const ExecOptions& options) {
  if (argv.empty()) return Error::New("exec: nenhum programa");
  const auto program = FindProgram(argv[0]);
  if (!program.ok()) return program.error();
  // Its own process group, so that a time-out ends whatever it started as well.
  auto child = ChildProcess::Start(program.value(), argv,
                                   {.max_output = options.max_output,
                                    .env = options.env,
                                    .own_group = true,
                                    .input = options.input,
                                    .merge_stderr = options.merge_stderr,
                                    .name_in_errors = argv[0]});
  if (!child.ok()) return child.error();

  using Clock = std::chrono::steady_clock;
  const auto deadline =
      options.timeout ? Clock::now() + *options.timeout : Clock::time_point::max();
  bool timed_out = false;
  if (!child->WaitExitedUntil(deadline)) {
    // The group still has its leader (not reaped while the handle lives), so its id is still
    // ours to signal.
    [[maybe_unused]] const Error err = child->SignalGroup(SIGKILL);
    timed_out = true;
  }
  // Once the child has ended or its group has been killed, the streams are read only a short
  // while: processes it left behind may hold them open for as long as they live.
  child->WaitUntil(Clock::now() + kOutputDrainBound);
  ExecResult result = child->Snapshot();
  result.timed_out = timed_out;
  return result;
}

Result<std::string> Output(const std::vector<std::string>& argv, const ExecOptions& options) {
  auto r = Exec(argv, options);
  if (!r.ok()) return r.error();
  if (!r->Success()) return Error::New(r->StateText());
  return std::move(r->out);
}

}  // namespace ombrix
