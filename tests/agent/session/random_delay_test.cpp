#include "session/random_delay.h"

#include <set>

#include <gtest/gtest.h>

namespace ombrix {
namespace {

using namespace std::chrono_literals;

TEST(RandomDelay, DrawsOfOneSecondAgreeAndStayInTheRange) {
  int64_t now = 1700000000;
  RandomDelay delay(7, [&] { return now; });
  std::set<int64_t> seen;
  for (int second = 0; second < 200; ++second, ++now) {
    const int64_t first = delay.DrawUnits(10, 599);
    EXPECT_GE(first, 10);
    EXPECT_LE(first, 599);
    // Requests within the same second get the same wait.
    EXPECT_EQ(delay.DrawUnits(10, 599), first);
    EXPECT_EQ(delay.DrawUnits(10, 599), first);
    seen.insert(first);
  }
  // The second changes the wait: 200 seconds give many different ones.
  EXPECT_GT(seen.size(), 100u);
}

TEST(RandomDelay, AgentsDrawingInTheSameSecondDiffer) {
  // One second, many agents: without the per-process value they would all wait alike and
  // report to the server in one burst.
  const auto second = [] { return int64_t{1700000000}; };
  std::set<int64_t> waits;
  for (uint64_t agent = 1; agent <= 100; ++agent) {
    waits.insert(RandomDelay(agent * 0x9E3779B97F4A7C15ULL, second).DrawUnits(2, 29));
  }
  EXPECT_GT(waits.size(), 20u);  // 28 possible waits
}

TEST(RandomDelay, DurationsAreWholeUnits) {
  RandomDelay delay(1, [] { return int64_t{0}; });
  const auto d = delay.Draw({2, 29, std::chrono::minutes(1)});
  EXPECT_EQ(d % std::chrono::minutes(1), 0ms);
  EXPECT_GE(d, std::chrono::minutes(2));
  EXPECT_LE(d, std::chrono::minutes(29));
  EXPECT_EQ(delay.Draw({5, 5, 1s}), 5s);
  // The production constructor draws too.
  RandomDelay real;
  const int64_t units = real.DrawUnits(10, 59);
  EXPECT_GE(units, 10);
  EXPECT_LE(units, 59);
}

}  // namespace
}  // namespace ombrix
