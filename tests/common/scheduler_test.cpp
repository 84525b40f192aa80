#include "scheduler.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "test_root.h"

namespace ombrix {
namespace {

SysTime local(int year, int mon, int day, int hour, int min, int sec) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

// A job whose start fails (here its copy for the new task throws) costs that activation only:
// the loop goes on and the other jobs keep firing.
TEST(Scheduler, AJobWhoseStartFailsLeavesTheLoopRunning) {
  testing::TestRoot root;
  struct ThrowsWhenCopied {
    std::shared_ptr<std::atomic<bool>> armed;
    std::shared_ptr<std::atomic<int>> runs;
    ThrowsWhenCopied(std::shared_ptr<std::atomic<bool>> a, std::shared_ptr<std::atomic<int>> r)
        : armed(std::move(a)), runs(std::move(r)) {}
    ThrowsWhenCopied(const ThrowsWhenCopied& o) : armed(o.armed), runs(o.runs) {
      if (*armed) throw std::runtime_error("não foi possível iniciar a tarefa");
    }
    ThrowsWhenCopied(ThrowsWhenCopied&&) noexcept = default;
    void operator()() const { ++*runs; }
  };
  auto armed = std::make_shared<std::atomic<bool>>(false);
  auto never = std::make_shared<std::atomic<int>>(0);
  Scheduler s;
  std::atomic<int> good{0};
  ASSERT_TRUE(s.AddFunc("@every 1s", "inicia mal", ThrowsWhenCopied(armed, never)).ok());
  ASSERT_TRUE(s.AddFunc("@every 1s", "boa", [&] { ++good; }).ok());
  *armed = true;
  s.Start();
  for (int i = 0; i < 100 && good < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.Stop();
  EXPECT_GE(good.load(), 2);
  EXPECT_EQ(never->load(), 0);
  EXPECT_NE(root.TodayLog().find("Falha na tarefa inicia mal: não foi possível iniciar a tarefa"),
            std::string::npos)
      << root.TodayLog();
}

TEST(Schedule, NextActivations) {
  struct Case {
    const char* spec;
    SysTime after;
    SysTime want;
  } cases[] = {
      // Second 1 of minute 0 of every hour: hourly, not daily.
      {"1 0 * * *", local(2023, 11, 14, 10, 30, 0), local(2023, 11, 14, 11, 0, 1)},
      {"1 0 * * *", local(2023, 11, 14, 11, 0, 1), local(2023, 11, 14, 12, 0, 1)},
      {"1 0 * * *", local(2023, 11, 14, 23, 59, 59), local(2023, 11, 15, 0, 0, 1)},
      {"0 */15 * * * *", local(2023, 11, 14, 10, 7, 0), local(2023, 11, 14, 10, 15, 0)},
      {"0 0 6 * * mon", local(2023, 11, 14, 10, 0, 0), local(2023, 11, 20, 6, 0, 0)},
      {"0 0 0 1 jan *", local(2023, 11, 14, 10, 0, 0), local(2024, 1, 1, 0, 0, 0)},
      {"30 5 10-12 * * *", local(2023, 11, 14, 12, 5, 30), local(2023, 11, 15, 10, 5, 30)},
      {"0 0 0 29 2 *", local(2023, 3, 1, 0, 0, 0), local(2024, 2, 29, 0, 0, 0)},
      {"@hourly", local(2023, 11, 14, 10, 0, 0), local(2023, 11, 14, 11, 0, 0)},
      {"@daily", local(2023, 11, 14, 10, 0, 0), local(2023, 11, 15, 0, 0, 0)},
      // "@every" fires one interval after the start.
      {"@every 6h", local(2023, 11, 14, 10, 0, 0), local(2023, 11, 14, 16, 0, 0)},
      {"@every 1h30m", local(2023, 11, 14, 10, 0, 0), local(2023, 11, 14, 11, 30, 0)},
  };
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.spec);
    ASSERT_TRUE(s.ok()) << c.spec << ": " << s.error().Text();
    EXPECT_EQ(s->Next(c.after), c.want) << c.spec;
  }
}

TEST(Schedule, DayOfMonthOrDayOfWeekWhenBothAreRestricted) {
  auto s = Schedule::Parse("0 0 0 1 * mon");
  ASSERT_TRUE(s.ok());
  // 14 Nov 2023 is a Tuesday: the next Monday (20th) comes before the 1st of December.
  EXPECT_EQ(s->Next(local(2023, 11, 14, 0, 0, 0)), local(2023, 11, 20, 0, 0, 0));
}

TEST(Schedule, InvalidSpecifications) {
  for (const char* spec : {"", "* * *", "61 * * * *", "* * * * * * *", "@every", "@every 5x",
                           "*/0 * * * *", "5-1 * * * *", "a * * * *"}) {
    EXPECT_FALSE(Schedule::Parse(spec).ok()) << spec;
  }
}

TEST(Scheduler, RunsJobsAndSurvivesAFaultyOne) {
  testing::TestRoot root;  // a fault is logged
  Scheduler s;
  std::atomic<int> good{0}, bad{0};
  ASSERT_TRUE(s.AddFunc("@every 1s", "boa", [&] { ++good; }).ok());
  ASSERT_TRUE(s.AddFunc("@every 1s", "ruim", [&] {
                 ++bad;
                 throw std::runtime_error("falha de propósito");
               }).ok());
  EXPECT_FALSE(s.AddFunc("bad spec", "x", [] {}).ok());
  s.Start();
  for (int i = 0; i < 100 && (good < 2 || bad < 2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  s.Stop();
  EXPECT_GE(good.load(), 2);
  EXPECT_GE(bad.load(), 2);
  const int after_stop = good.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(good.load(), after_stop);  // stopped: nothing fires
  s.Start();
  for (int i = 0; i < 60 && good == after_stop; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(good.load(), after_stop);  // started again
  s.Stop();
  EXPECT_NE(root.TodayLog().find("falha de propósito"), std::string::npos);
}

TEST(Duration, Parse) {
  EXPECT_EQ(ParseDuration("6h").value(), std::chrono::hours(6));
  EXPECT_EQ(ParseDuration("1h30m").value(), std::chrono::minutes(90));
  EXPECT_EQ(ParseDuration("500ms").value(), std::chrono::milliseconds(500));
  EXPECT_EQ(ParseDuration("1.5s").value(), std::chrono::milliseconds(1500));
  EXPECT_FALSE(ParseDuration("").ok());
  EXPECT_FALSE(ParseDuration("h").ok());
  EXPECT_FALSE(ParseDuration("3d").ok());
  EXPECT_FALSE(ParseDuration(".s").ok());
  EXPECT_FALSE(ParseDuration("1.2.3s").ok());
}

}  // namespace
}  // namespace ombrix
