// Script actions: a technician's shell script run on the equipment with a time limit, its
// output captured and the outcome posted to the web server; a running script can be cancelled.
#pragma once

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "actions/scripts/result_queue.h"
#include "child_process.h"
#include "json_text.h"
#include "result.h"

namespace ombrix {

inline constexpr const char kScriptSuccess[] = "success";
inline constexpr const char kScriptError[] = "error";
inline constexpr const char kScriptTimeout[] = "timeout";

// The limit used when the given one cannot be read: two hours.
inline constexpr int64_t kDefaultScriptLimitSeconds = 7200;

// Each output stream of a script keeps this much; the rest is dropped and marked as cut.
inline constexpr size_t kScriptOutputLimit = 8 * 1024 * 1024;

struct ScriptLimit {
  int64_t seconds = kDefaultScriptLimitSeconds;
  Error error;  // why the text could not be read; the default limit applies then
};

// The time limit text as a decimal integer of seconds (an optional sign, then digits).
ScriptLimit ParseScriptLimit(const std::string& text);

// The script file of a run: "<scripts_dir>/<last component of name>.<type>", always directly in
// the scripts folder whatever the name holds.
std::string ScriptFile(const std::string& scripts_dir, const std::string& name,
                       const std::string& type);

// A local time as the server reads it: "2006-01-02 15:04:05.123", the fraction without its
// trailing zeros and without a point when it is zero.
std::string FormatFinishDate(const timespec& when);

// The log text of a run: standard output, a line feed, standard error, and when the run has an
// error a further line feed and its text. A stream that was cut ends with a note saying so.
// Bytes that are not UTF-8 are replaced, as the record travels as JSON.
std::string ScriptLogText(const ExecResult& output, const Error& err);

// Runs and cancels scripts. The running children are kept here so that a cancel signals only a
// process that this agent started and has not reaped yet.
class ScriptActions {
 public:
  // default_limit: the limit of a run whose limit text cannot be read.
  explicit ScriptActions(
      ScriptUpdateQueue& pending,
      std::chrono::seconds default_limit = std::chrono::seconds(kDefaultScriptLimitSeconds))
      : pending_(pending), default_limit_(default_limit) {}
  ScriptActions(const ScriptActions&) = delete;
  ScriptActions& operator=(const ScriptActions&) = delete;

  void Run(int64_t script_action_id, const std::string& name, const std::string& type,
           const std::string& body, const std::string& timeout);
  void Cancel(int64_t script_action_id);

  // Waits until no run is in progress (its outcome posted or queued), or until the latest
  // limit of the running scripts has passed, and at most `most`; true when none is left. A
  // restart waits here so that it does not cut running scripts off from their results.
  bool WaitForRuns(std::chrono::steady_clock::duration most);

 private:
  struct Outcome;
  Outcome execute(int64_t id, const std::string& name, const std::string& type,
                  const std::string& body, const std::string& timeout);
  Result<ChildProcess> writeAndStart(const std::string& file, const std::string& body);
  // A run that uses a script file, from before its write to its end; the last one removes it.
  void useFile(const std::string& file);
  void releaseFile(const std::string& file);
  void track(int64_t id, const std::shared_ptr<ChildProcess>& child,
             std::chrono::steady_clock::time_point deadline);
  void untrack(int64_t id, const std::shared_ptr<ChildProcess>& child);

  ScriptUpdateQueue& pending_;
  const std::chrono::seconds default_limit_;
  // The lock of one script file. It is held from the write of the file until its interpreter has
  // opened it, so that two runs with the same name and type each run the body they were given.
  std::shared_ptr<std::mutex> fileLock(const std::string& file);
  void dropFileLock(const std::string& file);

  std::mutex files_mu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> file_locks_;
  std::unordered_map<std::string, int> file_users_;
  struct Running {
    std::shared_ptr<ChildProcess> child;
    std::chrono::steady_clock::time_point deadline;
  };
  std::mutex running_mu_;
  std::condition_variable runs_cv_;
  int runs_ = 0;  // runs from their start to the end of their report
  std::unordered_map<int64_t, std::vector<Running>> running_;
};

// Makes the scripts folder root's alone (0700), never through a link put in its place, and
// removes the script files an earlier run of the agent left there. No folder: nothing to do.
// Called at start, before any script runs.
Error PrepareScriptsDir(const std::string& dir);

// The log text of a script that a restart of the agent cut off.
inline constexpr const char kScriptInterrupted[] = "interrompido por um reinício do agente";

// Script actions recorded as running by an earlier run of the agent can no longer report: each
// gets a final "error" update through the durable queue, and its row is removed then.
Error ReportInterruptedScripts(ScriptUpdateQueue& pending);

// Logs the update record and posts it to the web server.
Error publishScriptActionUpdate(int64_t script_action_id, const Json& update);

// The agent's script actions over their durable queue, which posts with
// publishScriptActionUpdate. The agent's composition root holds one and never destroys it:
// its queue's worker may still be posting while the process exits.
struct AgentScripts {
  ScriptUpdateQueue pending{RetryPolicy{}, publishScriptActionUpdate};
  ScriptActions actions{pending};
};

// Before a restart: waits, at most an hour, for the running scripts to report.
void AwaitScriptsBeforeRestart(ScriptActions& scripts);

}  // namespace ombrix
