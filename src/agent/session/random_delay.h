// The random waits of the broker session (the delayed presence report, the delayed work after a
// connection). Draws made within the same second agree, so a burst of report requests gives one
// burst of reports after one wait; a value drawn once per process and mixed into the seed keeps
// a whole fleet of agents from drawing the same wait in the same second and reporting together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>

namespace ombrix {

// A range of whole units, both ends included: "10 to 599 seconds".
struct DelayRange {
  int64_t min = 0;
  int64_t max = 0;
  std::chrono::milliseconds unit{1000};
};

class RandomDelay {
 public:
  // Seconds since 1970; the seed changes once a second.
  using Clock = std::function<int64_t()>;

  // Production: the system clock and a process value from the system's entropy source.
  RandomDelay();
  RandomDelay(uint64_t process_value, Clock clock);

  // A whole number of units in the range, as a duration.
  std::chrono::milliseconds Draw(const DelayRange& range);
  // The number of units alone.
  int64_t DrawUnits(int64_t min, int64_t max);

 private:
  std::mutex mu_;  // one generator shared by every task that draws
  std::mt19937_64 rng_;
  uint64_t processValue_;
  Clock clock_;
};

}  // namespace ombrix
