#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGABRT: return "aborted";
    case SIGKILL: return "killed";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return fmt::format("signal {}", sig);
  }
}

std::string ExecResult::StateText() const {
  if (signal != 0) return "signal: " + SignalName(signal);
  return fmt::format("exit status {}", exit_code);
}

std::optional<std::string> LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st{};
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
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Result<ExecResult> Exec(const std::vector<std::string>& argv, const ExecOptions& options) {
  if (argv.empty()) return Error::New("exec: no program");
  const auto program = LookPath(argv[0]);
  if (!program) return Error::New(fmt::format("exec: {:?}: executable file not found in $PATH", argv[0]));

  Pipe in, out, err;
  if (Error e = in.open()) return e;
  if (Error e = out.open()) return e;
  if (!options.merge_stderr) {
    if (Error e = err.open()) return e;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.r.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, options.merge_stderr ? out.w.get() : err.w.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, args.data(),
                               options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return ErrnoError("exec " + argv[0], rc);

  in.r.reset();
  out.w.reset();
  err.w.reset();

  ExecResult result;
  // Feed the input first when it is small; larger inputs are written as the pipe drains.
  size_t written = 0;
  if (options.input.empty()) in.w.reset();
  else ::fcntl(in.w.get(), F_SETFL, O_NONBLOCK);

  const auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                        : std::chrono::steady_clock::time_point::max();
  bool killed = false;
  char buf[65536];
  while (out.r || err.r || in.w) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.r) { idx_out = n; fds[n++] = {out.r.get(), POLLIN, 0}; }
    if (err.r) { idx_err = n; fds[n++] = {err.r.get(), POLLIN, 0}; }
    if (in.w) { idx_in = n; fds[n++] = {in.w.get(), POLLOUT, 0}; }
    int wait_ms = -1;
    if (options.timeout && !killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(std::min<long>(left.count(), 60000)) : 0;
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (options.timeout && std::chrono::steady_clock::now() >= deadline && !killed) {
        ::kill(pid, SIGKILL);
        killed = true;
        result.timed_out = true;
      }
      continue;
    }
    auto drain = [&](int idx, UniqueFd& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) return;
        fd.reset();
        return;
      }
      const size_t room = options.max_output > into.size() ? options.max_output - into.size() : 0;
      const size_t keep = std::min(room, static_cast<size_t>(got));
      into.append(buf, keep);
      if (keep < static_cast<size_t>(got)) result.truncated = true;
    };
    drain(idx_out, out.r, result.out);
    drain(idx_err, err.r, result.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put = ::write(in.w.get(), options.input.data() + written,
                                  options.input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      if (put < 0 && errno != EAGAIN && errno != EINTR) in.w.reset();
      if (written >= options.input.size()) in.w.reset();
    }
  }

  int status = 0;
  while (true) {
    if (options.timeout && !killed) {
      // Output closed but the child may still run: keep bounding its time.
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) return ErrnoError("wait", errno);
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        killed = true;
        result.timed_out = true;
        continue;
      }
      ::usleep(10000);
      continue;
    }
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return ErrnoError("wait", errno);
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

Result<std::string> Output(const std::vector<std::string>& argv, const ExecOptions& options) {
  auto r = Exec(argv, options);
  if (!r.ok()) return r.error();
  if (!r->Success()) return Error::New(r->StateText());
  return std::move(r->out);
}

}  // namespace ombrix
