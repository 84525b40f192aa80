// The dispatcher's bounds: how many commands run at once, how many wait, and what happens to the
// rest, with real threads.
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "eventually.h"
#include "test_root.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;

Result<std::string> noTrays(const std::string&, bool) {
  return Error::New("nenhuma bandeja conectada");
}

class CountingClient : public BrokerClient {
 public:
  Error Publish(const std::string&, std::string_view, int, bool) override {
    ++published;
    return {};
  }
  const BrokerIdentity& Identity() const override { return identity_; }
  std::atomic<int> published{0};

 private:
  BrokerIdentity identity_{"17", "u-17", "4"};
};

// Holds the works that wait on it until it is opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // A command that waits for the gate, then counts itself in ran.
  RouteWork Blocked(std::atomic<int>& ran) {
    return [this, &ran]() -> std::optional<Reply> {
      Wait();
      ++ran;
      return std::nullopt;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The counts of the drop reports in the log, in order.
std::vector<int> dropReports(const std::string& log) {
  static const std::regex line(R"(Fila de comandos cheia: (\d+) comando\(s\) descartado\(s\))");
  std::vector<int> counts;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    counts.push_back(std::stoi((*it)[1]));
  }
  return counts;
}

class DispatcherLimitsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Dispatcher> make(DispatcherLimits limits) {
    return std::make_unique<Dispatcher>(
        CommandContext{.publisher = client_, .survey = noTrays, .scripts = scripts_.actions},
        limits);
  }

  testing::TestRoot root_;
  CountingClient client_;
  AgentScripts scripts_;
};

TEST_F(DispatcherLimitsTest, NeverRunsMoreThanTheCapAndRunsEveryQueuedCommand) {
  auto d = make({.running = 3, .queued = 100});
  std::atomic<int> now{0}, most{0}, done{0};
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(d->Submit("t", [&]() -> std::optional<Reply> {
      const int n = ++now;
      int seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(10ms);
      --now;
      ++done;
      return Reply{"list_processes", "[]"};
    }));
    EXPECT_LE(d->Running(), 3);
  }
  ASSERT_TRUE(testing::Eventually([&] { return done == 40; }));
  EXPECT_EQ(most, 3);
  // Each reply went out from its command's task.
  ASSERT_TRUE(testing::Eventually([&] { return client_.published == 40; }));
  EXPECT_EQ(d->Dropped(), 0u);
  d->Stop();
  EXPECT_EQ(d->Running(), 0);
}

TEST_F(DispatcherLimitsTest, WaitingCommandsRunInArrivalOrder) {
  auto d = make({.running = 1, .queued = 10});
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  ASSERT_TRUE(d->Submit("first", [&]() -> std::optional<Reply> {
    gate.Wait();
    return std::nullopt;
  }));
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(d->Submit("n", [&, i]() -> std::optional<Reply> {
      std::lock_guard lock(mu);
      order.push_back(i);
      return std::nullopt;
    }));
  }
  EXPECT_EQ(d->Running(), 1);
  EXPECT_EQ(d->Queued(), 8u);
  gate.Open();
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 8;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(DispatcherLimitsTest, FullQueueDropsAndReportsOncePerInterval) {
  auto d = make({.running = 2, .queued = 3, .dropLogInterval = 300ms});
  Gate gate;
  std::atomic<int> ran{0};
  auto blocked = gate.Blocked(ran);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(d->Submit("t", blocked)) << i;
  EXPECT_EQ(d->Running(), 2);
  EXPECT_EQ(d->Queued(), 3u);
  // The first drop is reported at once, the next ones within the interval are only counted.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(d->Submit("t", blocked)) << i;
  EXPECT_EQ(dropReports(root_.TodayLog()), std::vector<int>{1});
  std::this_thread::sleep_for(350ms);
  EXPECT_FALSE(d->Submit("t", blocked));
  EXPECT_EQ(dropReports(root_.TodayLog()), (std::vector<int>{1, 4}));
  EXPECT_EQ(d->Dropped(), 5u);
  EXPECT_NE(root_.TodayLog().find(" - WARNING - Fila de comandos cheia: 1 comando(s) "
                                  "descartado(s) desde o último aviso (no máximo 2 em execução e "
                                  "3 na fila)"),
            std::string::npos)
      << root_.TodayLog();
  // The queue drains and takes commands again.
  gate.Open();
  ASSERT_TRUE(testing::Eventually([&] { return ran == 5; }));
  ASSERT_TRUE(testing::Eventually([&] { return d->Running() == 0; }));
  EXPECT_TRUE(d->Submit("t", blocked));
  ASSERT_TRUE(testing::Eventually([&] { return ran == 6; }));
}

TEST_F(DispatcherLimitsTest, QueuedBytesAreBounded) {
  auto d = make({.running = 1, .queued = 10, .queuedBytes = 1000});
  Gate gate;
  auto blocked = [&]() -> std::optional<Reply> {
    gate.Wait();
    return std::nullopt;
  };
  ASSERT_TRUE(d->Submit("t", blocked, 5000));  // runs at once: only waiting commands count
  EXPECT_TRUE(d->Submit("t", blocked, 600));
  EXPECT_FALSE(d->Submit("t", blocked, 600));
  EXPECT_TRUE(d->Submit("t", blocked, 400));
  EXPECT_EQ(d->Queued(), 2u);
  gate.Open();
}

TEST_F(DispatcherLimitsTest, AThrowingCommandEndsAloneAndItsWorkerGoesOn) {
  auto d = make({.running = 1, .queued = 10});
  std::atomic<bool> after{false};
  ASSERT_TRUE(d->Submit("falha", []() -> std::optional<Reply> { throw std::runtime_error("x"); }));
  ASSERT_TRUE(d->Submit("depois", [&]() -> std::optional<Reply> {
    after = true;
    return std::nullopt;
  }));
  ASSERT_TRUE(testing::Eventually([&] { return after.load(); }));
  EXPECT_NE(root_.TodayLog().find("Falha na tarefa falha: x"), std::string::npos);
}

TEST_F(DispatcherLimitsTest, StopDropsWhatWaitsAndWaitsForWhatRuns) {
  auto d = make({.running = 1, .queued = 10});
  Gate gate;
  std::atomic<int> ran{0};
  auto blocked = gate.Blocked(ran);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d->Submit("t", blocked));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    d->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped);
  EXPECT_FALSE(d->Submit("t", blocked));
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropReports(root_.TodayLog()), std::vector<int>{2});
}

// A thread that cannot start: the process runs as an ordinary user with no processes left under
// RLIMIT_NPROC (root is not bound by it), in a child of its own.
void dropToNobodyWithoutThreads() {
  if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                          ::setresuid(65534, 65534, 65534) != 0)) {
    ::_exit(10);
  }
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(11);
}

// The child's outcome as its exit status; _exit skips the leak checker, which needs a thread.
TEST_F(DispatcherLimitsTest, ThreadThatCannotStartDropsTheCommandWithoutThrowing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto d = make({.running = 4, .queued = 10});
        dropToNobodyWithoutThreads();
        bool submitted = true;
        try {
          submitted = d->Submit("sem_thread", [] { return std::optional<Reply>(); });
        } catch (...) {
          ::_exit(12);
        }
        ::_exit(submitted || d->Running() != 0 || d->Dropped() != 1 ? 13 : 0);
      },
      ::testing::ExitedWithCode(0), "tarefa sem_thread: não iniciada");
}

TEST_F(DispatcherLimitsTest, ThreadThatCannotStartLeavesTheCommandToARunningWorker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto d = make({.running = 4, .queued = 10});
        Gate gate;
        std::atomic<int> ran{0};
        auto counted = gate.Blocked(ran);
        if (!d->Submit("primeira", counted)) ::_exit(14);
        dropToNobodyWithoutThreads();
        if (!d->Submit("segunda", counted)) ::_exit(15);
        if (d->Running() != 1 || d->Queued() != 1) ::_exit(16);
        gate.Open();
        if (!testing::Eventually([&] { return ran == 2; })) ::_exit(17);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "tarefa segunda: não iniciada");
}

// The watchdog's question: every place taken by commands that do not end is no sign of life;
// a command that ends, or a free place, is.
TEST_F(DispatcherLimitsTest, ShowsLifeWhileItHasRoomOrCommandsEnd) {
  Liveness liveness;
  auto d = make({.running = 1, .queued = 10});
  d->Watch(liveness);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(d->Submit("bloqueado", gate.Blocked(ran)));
  std::this_thread::sleep_for(2ms);
  const auto full = Liveness::Clock::now();
  std::this_thread::sleep_for(2ms);
  liveness.WakeAll();
  EXPECT_EQ(liveness.SilentSince(full), std::vector<std::string>{"despachante"});

  gate.Open();
  ASSERT_TRUE(testing::Eventually([&] { return ran == 1; }));
  EXPECT_TRUE(testing::Eventually([&] { return liveness.SilentSince(full).empty(); }));
  std::this_thread::sleep_for(2ms);
  const auto idle = Liveness::Clock::now();
  std::this_thread::sleep_for(2ms);
  liveness.WakeAll();
  EXPECT_TRUE(liveness.SilentSince(idle).empty());

  // Stopped, it is no longer watched.
  d->Stop();
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(liveness.SilentSince(Liveness::Clock::now()).empty());
}

}  // namespace
}  // namespace ombrix
