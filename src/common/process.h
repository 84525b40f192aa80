// Child processes: run an outside program, collect its output, bound its time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace ombrix {

struct ExecOptions {
  // Ended with SIGKILL when it runs longer; none: no bound.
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

  bool Success() const { return exit_code == 0; }
  // "exit status 3", "signal: killed", as the error of a failed run.
  std::string StateText() const;
};

// Runs argv[0] (looked up on PATH) with the arguments. The error is only for a program that
// could not be started; a non-zero exit is reported in the result.
Result<ExecResult> Exec(const std::vector<std::string>& argv, const ExecOptions& options = {});

// Runs a program and gives its standard output when it exits with status 0; otherwise an
// error such as "exit status 1".
Result<std::string> Output(const std::vector<std::string>& argv, const ExecOptions& options = {});

// Looks a program name up on PATH (names with a slash are taken as they are).
std::optional<std::string> LookPath(const std::string& name);

// The name of a signal as people read it ("terminated", "killed", "interrupt").
std::string SignalName(int sig);

}  // namespace ombrix
