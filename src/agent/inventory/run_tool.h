// The outside programs of the inventory (smartctl, sensors, dmidecode, ip, apt, yum, x11vnc),
// each run with a time bound: a program that hangs (smartctl on a failing disk, a package
// manager waiting on its lock) is killed and counts as failed, so it never stalls later cycles.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "result.h"

namespace ombrix::inventory {

// Generous: apt on a slow mirror cache or smartctl on a busy disk take seconds, not minutes.
inline constexpr std::chrono::milliseconds kToolTimeLimit = std::chrono::minutes(10);

// Called after every run with the program's arguments and its wall time (the benchmark sums
// them). It may be called from several cycles at once.
using ToolObserver = std::function<void(const std::vector<std::string>&, std::chrono::nanoseconds)>;

// Runs the inventory's outside programs, each run seen by the observer it was given (none by
// default). A value: each part that runs programs holds its own copy.
class ToolRunner {
 public:
  ToolRunner() = default;
  explicit ToolRunner(ToolObserver observer) : observer_(std::move(observer)) {}

  // Runs argv (argv[0] looked up on PATH unless it holds a slash) and gives its standard output
  // when it exits with status 0. Otherwise an error: "exit status N" / "signal: killed", or, for
  // a program that ran past the limit, a text that says it was killed for that (also logged).
  Result<std::string> RunTool(const std::vector<std::string>& argv,
                              std::chrono::milliseconds limit = kToolTimeLimit) const;

  // The same with the error of RunCommand: "<stdout> <stderr> <why>", for the programs whose
  // failure is told by what they printed (smartctl, x11vnc).
  Result<std::string> RunCommandBounded(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds limit = kToolTimeLimit) const;

 private:
  struct Ran;
  Ran run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const;

  ToolObserver observer_;
};

}  // namespace ombrix::inventory
