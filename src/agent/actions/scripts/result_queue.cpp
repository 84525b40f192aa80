#include "actions/scripts/result_queue.h"

#include <algorithm>

#include <fmt/format.h>

#include "database.h"
#include "log.h"

namespace ombrix {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;

// Wall-clock milliseconds: the times must mean the same after a restart.
int64_t nowMs() {
  return std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

Result<std::shared_ptr<Database>> queueDB() {
  auto db = DB();
  if (!db.ok()) return db.error();
  if (Error err = (*db)->Run(kPendingUpdatesSchema); !err.ok()) return err;
  return db;
}

struct PendingRow {
  int64_t seq = 0;
  int64_t id = 0;
  std::string body;
  int64_t created_ms = 0;
  int64_t attempts = 0;
  int64_t next_try_ms = 0;
};

}  // namespace

milliseconds RetryPolicy::PauseAfter(int failures) const {
  milliseconds pause = first_pause;
  for (int i = 1; i < failures && pause < max_pause; ++i) pause *= 2;
  return std::min(pause, max_pause);
}

ScriptUpdateQueue::ScriptUpdateQueue(RetryPolicy policy, PostFn post)
    : policy_(policy), post_(std::move(post)) {}

ScriptUpdateQueue::~ScriptUpdateQueue() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

Error ScriptUpdateQueue::Add(int64_t script_action_id, const Json& update) {
  auto db = queueDB();
  if (!db.ok()) return db.error();
  const int64_t now = nowMs();
  if (Error err = (*db)->Run(
          "INSERT INTO script_action_updates(script_action_id, body, created_ms, attempts, "
          "next_try_ms) VALUES (?, ?, ?, 1, ?)",
          {script_action_id, EncodeCompact(update), now, now + policy_.PauseAfter(1).count()});
      !err.ok()) {
    return err;
  }
  start();
  return {};
}

void ScriptUpdateQueue::Resume() {
  start();
}

Result<int64_t> ScriptUpdateQueue::Pending() const {
  auto db = queueDB();
  if (!db.ok()) return db.error();
  auto rows = (*db)->Query("SELECT COUNT(*) FROM script_action_updates");
  if (!rows.ok()) return rows.error();
  return std::get<int64_t>((*rows)[0][0]);
}

Result<bool> ScriptUpdateQueue::Holds(int64_t script_action_id) const {
  auto db = queueDB();
  if (!db.ok()) return db.error();
  auto rows = (*db)->Query("SELECT 1 FROM script_action_updates WHERE script_action_id = ? LIMIT 1",
                           {script_action_id});
  if (!rows.ok()) return rows.error();
  return !rows->empty();
}

void ScriptUpdateQueue::start() {
  std::lock_guard lock(mu_);
  changed_ = true;
  if (!worker_.joinable() && !stop_) {
    worker_ = std::thread([this] { work(); });
  }
  cv_.notify_all();
}

void ScriptUpdateQueue::work() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    changed_ = false;
    lock.unlock();
    // A fault in one pass must not end the worker: nothing would restart it, and every update
    // kept from then on would wait for the next start of the agent.
    Clock::time_point next;
    try {
      next = postDue();
    } catch (const std::exception& e) {
      LogError(fmt::format("Falha no reenvio das ações de script: {}", e.what()));
      next = Clock::now() + policy_.first_pause;
    } catch (...) {
      LogError("Falha no reenvio das ações de script: erro desconhecido");
      next = Clock::now() + policy_.first_pause;
    }
    lock.lock();
    if (stop_) break;
    if (changed_) continue;
    if (next == Clock::time_point::max()) {
      cv_.wait(lock, [&] { return stop_ || changed_; });
    } else {
      cv_.wait_until(lock, next, [&] { return stop_ || changed_; });
    }
  }
}

Clock::time_point ScriptUpdateQueue::postDue() {
  // A database that cannot be read is tried again after the first pause.
  const auto retryLater = [&] { return Clock::now() + policy_.first_pause; };
  auto db = queueDB();
  if (!db.ok()) {
    LogError("Não foi possível ler as atualizações de ações de script pendentes: ", db.error());
    return retryLater();
  }
  auto rows = (*db)->Query(
      "SELECT seq, script_action_id, body, created_ms, attempts, next_try_ms "
      "FROM script_action_updates ORDER BY seq");
  if (!rows.ok()) {
    LogError("Não foi possível ler as atualizações de ações de script pendentes: ", rows.error());
    return retryLater();
  }
  int64_t next_ms = INT64_MAX;
  for (const auto& r : *rows) {
    PendingRow row{.seq = std::get<int64_t>(r[0]),
                   .id = std::get<int64_t>(r[1]),
                   .body = std::get<std::string>(r[2]),
                   .created_ms = std::get<int64_t>(r[3]),
                   .attempts = std::get<int64_t>(r[4]),
                   .next_try_ms = std::get<int64_t>(r[5])};
    {
      std::lock_guard lock(mu_);
      if (stop_) return Clock::time_point::max();
    }
    const int64_t now = nowMs();
    // Removes the row; false, logged, when the database refused.
    const auto remove = [&] {
      const Error err = (*db)->Run("DELETE FROM script_action_updates WHERE seq = ?", {row.seq});
      if (!err.ok()) {
        LogError(
            fmt::format("Não foi possível remover a atualização pendente da ação de script {}: ",
                        row.id),
            err);
      }
      return err.ok();
    };
    const auto forget = [&](const std::string& why) {
      LogError(fmt::format("A atualização da ação de script {} não será mais reenviada ({})",
                           row.id, why));
      remove();
    };
    if (now - row.created_ms > policy_.max_age.count()) {
      forget(fmt::format("mais antiga que {} segundos", policy_.max_age.count() / 1000));
      continue;
    }
    if (row.attempts >= policy_.max_attempts) {
      forget(fmt::format("{} tentativas", row.attempts));
      continue;
    }
    if (row.next_try_ms > now) {
      next_ms = std::min(next_ms, row.next_try_ms);
      continue;
    }
    auto update = ParseJSON(row.body);
    if (!update || !update->is_object()) {
      forget("registro ilegível");
      continue;
    }
    if (Error err = post_(row.id, *update); !err.ok()) {
      const int64_t attempts = row.attempts + 1;
      LogError(fmt::format(
                   "Ocorreu um erro ao reenviar a atualização da acao de script {} para o servidor "
                   "(tentativa {}): ",
                   row.id, attempts),
               err);
      const int64_t next_try = nowMs() + policy_.PauseAfter(static_cast<int>(attempts)).count();
      if (Error dberr = (*db)->Run(
              "UPDATE script_action_updates SET attempts = ?, next_try_ms = ? WHERE seq = ?",
              {attempts, next_try, row.seq});
          !dberr.ok()) {
        LogError(
            fmt::format("Não foi possível gravar a nova tentativa da ação de script {}: ", row.id),
            dberr);
      }
      // A row that could not be updated is tried again after the same pause.
      next_ms = std::min(next_ms, next_try);
      continue;
    }
    LogNotice(fmt::format("Atualização da ação de script {} enviada ao servidor após {} tentativas",
                          row.id, row.attempts + 1));
    if (!remove()) return retryLater();
  }
  if (next_ms == INT64_MAX) return Clock::time_point::max();
  return Clock::time_point(milliseconds(next_ms));
}

}  // namespace ombrix
