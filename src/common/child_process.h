// Child processes: run an outside program, collect its output, bound its time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace ombrix {

// How long the output streams are still read once a child has ended or been killed: processes
// it left behind may hold them open for as long as they live.
inline constexpr std::chrono::milliseconds kOutputDrainBound{1000};

struct ExecOptions {
  // The child runs in a process group of its own; when it runs longer, the whole group is ended
  // with SIGKILL. None: no bound.
  std::optional<std::chrono::milliseconds> timeout;
  // Each stream keeps at most this many bytes; the rest is read and dropped.
  size_t max_output = 8 * 1024 * 1024;
  std::string input;  // written to the child's standard input, then closed
  bool merge_stderr = false;
  // Environment of the child; none: this process's environment.
  std::optional<std::vector<std::string>> env;
};

struct ExecResult {
  int exit_code = -1;  // exit status when it exited, else -1
  int signal = 0;      // the signal that ended it, else 0
  bool timed_out = false;
  bool truncated = false;
  std::string out;
  std::string err;
  // Bytes read past max_output and dropped, per stream.
  size_t out_dropped = 0;
  size_t err_dropped = 0;

  bool Success() const { return exit_code == 0; }
  // "exit status 3", "signal: killed", as the error of a failed run.
  std::string StateText() const;
};

// Runs argv[0] (looked up on PATH) with the arguments, as a ChildProcess in a group of its own,
// and waits for it. The error is only for a program that could not be started; a non-zero exit
// is reported in the result. The run ends when the program has ended and its output streams are
// closed, or kOutputDrainBound after its end (or after the kill of its group) when processes it
// started still hold them.
Result<ExecResult> Exec(const std::vector<std::string>& argv, const ExecOptions& options = {});

// Runs a program and gives its standard output when it exits with status 0; otherwise an
// error such as "exit status 1".
Result<std::string> Output(const std::vector<std::string>& argv, const ExecOptions& options = {});

struct DetachedOptions {
  bool own_group = false;  // a process group of its own, out of reach of the agent's group
  bool quiet = false;      // standard streams on /dev/null instead of the agent's
};
// Starts a program that lives on by itself: it is not awaited, and it starts as a fresh start
// would (no signal blocked, default dispositions). Returns the start error.
Error StartDetached(const std::string& path, const std::vector<std::string>& argv,
                    const DetachedOptions& options = {});

// Looks a program name up on PATH (names with a slash are taken as they are).
std::optional<std::string> LookPath(const std::string& name);
// The same, with the error that names the missing program:
// exec: "<name>": programa não encontrado no $PATH
Result<std::string> FindProgram(const std::string& name);

// pidfd_open(2) and pidfd_send_signal(2), which glibc 2.36 declares without C linkage in C++;
// -1 with errno set on failure.
int PidfdOpen(pid_t pid);
int PidfdSendSignal(int pidfd, int sig);

// A started child whose output is collected in the background into bounded buffers that can be
// read at any moment. It is signalled and reaped through its process file descriptor, so a
// signal can only ever reach this child: once it has been reaped, signalling fails instead of
// hitting whatever process is given the same number later.
// The identity a child runs under.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups; none: the child keeps no group of ours
};

class ChildProcess {
 public:
  struct Options {
    // Each stream keeps at most this many bytes; the rest is read and dropped, so a child that
    // floods its output neither blocks nor fills our memory.
    size_t max_output = 8 * 1024 * 1024;
    // Environment of the child; none: this process's environment.
    std::optional<std::vector<std::string>> env;
    // The user, group and supplementary groups the child runs as; none: ours.
    std::optional<Credentials> credentials;
    // A process group of its own (its id is the child's), so that SignalGroup reaches whatever
    // the child started. The child is then kept as a zombie, its number reserved, until the
    // handle is dropped: the group's id can name no other group while the handle exists.
    bool own_group = false;
    // Written to the child's standard input, which is then closed; empty: /dev/null.
    std::string input;
    // Standard error goes into the standard output's buffer.
    bool merge_stderr = false;
    // The name a start failure gives; empty: the path.
    std::string name_in_errors;
  };

  // Starts the file at path itself (not looked up on PATH) with argv as its arguments
  // (argv[0] included), in this process's working directory. The error is the start's failure,
  // "exec <path>: <reason>".
  static Result<ChildProcess> Start(const std::string& path, const std::vector<std::string>& argv,
                                    const Options& options);
  static Result<ChildProcess> Start(const std::string& path, const std::vector<std::string>& argv) {
    return Start(path, argv, Options{});
  }

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Does not wait: a child still running is left to end on its own, and a helper reaps it then.
  ~ChildProcess();

  pid_t Pid() const;
  // Sends sig to the child. Fails with "processo já encerrado" once it has ended.
  Error Signal(int sig) const;
  // Sends sig to every process of the child's own group (Options::own_group), the child's
  // end notwithstanding: a group whose processes are all gone gives "processo já encerrado".
  Error SignalGroup(int sig) const;
  // Waits until the child has ended and both its output streams are closed, or until the
  // deadline; true when it has ended.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  bool Wait() const { return WaitUntil(std::chrono::steady_clock::time_point::max()); }
  // Waits until the child itself has ended, whatever holds its output streams, or until the
  // deadline; true when it has ended.
  bool WaitExitedUntil(std::chrono::steady_clock::time_point deadline) const;
  // What is known now: the output so far and, once ended, the exit code or signal. A copy
  // taken under the collector's lock, safe while the child still writes.
  ExecResult Snapshot() const;
  // True when the child has ended and its output streams are closed.
  bool Ended() const;
  // True when the child has ended, whether or not processes it started still hold its streams.
  bool Exited() const;

 private:
  struct Shared;
  explicit ChildProcess(std::shared_ptr<Shared> shared);
  static void collect(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};

// The name of a signal as people read it ("terminated", "killed", "interrupt").
std::string SignalName(int sig);

}  // namespace ombrix
