// Script action updates that could not be posted, kept in the local database and posted again
// with growing pauses until the server takes them, also after a restart of the agent. Without
// this a run that ended while the network or the server was down would be lost to the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "json_text.h"
#include "result.h"

namespace ombrix {

struct RetryPolicy {
  // The pause after the first failed post; it doubles after each further failure.
  std::chrono::milliseconds first_pause{std::chrono::seconds(10)};
  std::chrono::milliseconds max_pause{std::chrono::minutes(30)};
  // An update is given up after this many failed posts, or when it is this old.
  int max_attempts = 100;
  std::chrono::milliseconds max_age{std::chrono::hours(24 * 7)};

  // The pause after the given number of failed posts (1 or more).
  std::chrono::milliseconds PauseAfter(int failures) const;
};

// The table of pending updates, created on first use beside the agent's own tables.
inline constexpr const char kPendingUpdatesSchema[] =
    "CREATE TABLE IF NOT EXISTS script_action_updates(seq INTEGER PRIMARY KEY, "
    "script_action_id INTEGER NOT NULL, body TEXT NOT NULL, created_ms INTEGER NOT NULL, "
    "attempts INTEGER NOT NULL, next_try_ms INTEGER NOT NULL)";

class ScriptUpdateQueue {
 public:
  // Posts an update; publishScriptActionUpdate for the agent (see AgentScripts).
  using PostFn = std::function<Error(int64_t script_action_id, const Json& update)>;

  ScriptUpdateQueue(RetryPolicy policy, PostFn post);
  // Stops the worker, waiting for a post in flight to end.
  ~ScriptUpdateQueue();
  ScriptUpdateQueue(const ScriptUpdateQueue&) = delete;
  ScriptUpdateQueue& operator=(const ScriptUpdateQueue&) = delete;

  // Keeps an update whose first post failed and has it posted again after the first pause.
  Error Add(int64_t script_action_id, const Json& update);
  // Starts posting what an earlier run of the agent left behind.
  void Resume();
  // Updates waiting, or the database's error.
  Result<int64_t> Pending() const;
  // Whether an update of this script action is waiting.
  Result<bool> Holds(int64_t script_action_id) const;

 private:
  void start();
  void work();
  // Posts the updates that are due; returns when the next one is due (max(): none is left).
  std::chrono::system_clock::time_point postDue();

  const RetryPolicy policy_;
  const PostFn post_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool changed_ = false;
  std::thread worker_;
};

}  // namespace ombrix
