#include "liveness.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "scheduler.h"
#include "test_root.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// A moment strictly after everything before it.
Liveness::Clock::time_point mark() {
  std::this_thread::sleep_for(1ms);
  const auto now = Liveness::Clock::now();
  std::this_thread::sleep_for(1ms);
  return now;
}

TEST(Liveness, LoopsThatHaveNotBeatenSinceAMomentAreSilent) {
  Liveness liveness;
  std::atomic<int> wokenA{0}, wokenB{0};
  Heartbeat a = liveness.Join("a", [&] { ++wokenA; });
  Heartbeat b = liveness.Join("b", [&] { ++wokenB; });
  const auto joined = mark();
  EXPECT_EQ(liveness.SilentSince(joined), (Names{"a", "b"}));

  a.Beat();
  EXPECT_EQ(liveness.SilentSince(joined), (Names{"b"}));
  liveness.WakeAll();
  EXPECT_EQ(wokenA, 1);
  EXPECT_EQ(wokenB, 1);

  // A moved heartbeat keeps its place; one that is gone leaves the registry and is not woken.
  Heartbeat moved = std::move(b);
  Heartbeat().Beat();  // an empty one beats into nothing
  EXPECT_EQ(liveness.SilentSince(joined), (Names{"b"}));
  moved.Beat();
  EXPECT_TRUE(liveness.SilentSince(joined).empty());
  moved = Heartbeat();
  const auto later = mark();
  EXPECT_EQ(liveness.SilentSince(later), (Names{"a"}));
  liveness.WakeAll();
  EXPECT_EQ(wokenB, 1);
  EXPECT_EQ(wokenA, 2);
}

TEST(Liveness, AWatchedSchedulerTurnsWhenWokenAndLeavesWhenStopped) {
  testing::TestRoot root;
  Liveness liveness;
  Scheduler scheduler;
  scheduler.Watch(liveness, "agendador");
  // Not running: nothing to watch.
  EXPECT_TRUE(liveness.SilentSince(mark()).empty());
  scheduler.Start();
  // Idle (no job at all), it sleeps until it is woken: silent once its first turn is over.
  Liveness::Clock::time_point idle;
  ASSERT_TRUE(testing::Eventually([&] {
    idle = mark();
    std::this_thread::sleep_for(20ms);
    return liveness.SilentSince(idle) == Names{"agendador"};
  }));
  liveness.WakeAll();
  EXPECT_TRUE(testing::Eventually([&] { return liveness.SilentSince(idle).empty(); }));
  scheduler.Stop();
  EXPECT_TRUE(liveness.SilentSince(mark()).empty());
}

}  // namespace
}  // namespace ombrix
