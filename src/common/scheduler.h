// A cron-style scheduler: specifications of six fields with seconds first (the day of the
// week may be left out), the descriptors @hourly, @daily and the like, and "@every <duration>".
// Each run of a job is a task of its own, so runs may overlap; a fault in a job is caught.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "liveness.h"
#include "result.h"

namespace ombrix {

using SysTime = std::chrono::system_clock::time_point;

// A parsed schedule. Next gives the first activation strictly after a time (local time zone).
class Schedule {
 public:
  static Result<Schedule> Parse(const std::string& spec);
  SysTime Next(SysTime after) const;
  // For "@every": the interval; zero otherwise.
  std::chrono::milliseconds Every() const { return every_; }

 private:
  uint64_t second_ = 0, minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  bool domStar_ = false, dowStar_ = false;
  std::chrono::milliseconds every_{0};
};

// Parses a duration in the usual form: "1h30m", "90s", "500ms", "6h".
Result<std::chrono::milliseconds> ParseDuration(const std::string& text);

class Scheduler {
 public:
  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; may be called before or after Start.
  Error AddFunc(const std::string& spec, std::string name, std::function<void()> job);
  // Starts the timer thread. Jobs first fire at their next activation after this moment.
  void Start();
  // Stops the timer thread; running jobs go on. Start may be called again afterwards, and the
  // jobs then fire at their next activation after the new start.
  void Stop();
  bool Running() const;
  // Lets the watchdog see the timer thread turn while it runs, under `name`. Before Start.
  void Watch(Liveness& liveness, std::string name);

 private:
  struct Entry {
    Schedule schedule;
    std::string name;
    std::function<void()> job;
    SysTime next;
  };
  void loop();

  std::mutex control_;  // serialises Start and Stop
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  bool running_ = false;
  uint64_t generation_ = 0;
  std::thread thread_;
  Liveness* liveness_ = nullptr;
  std::string watchName_;
  Heartbeat heartbeat_;  // while the thread runs; set and cleared under control_
};

}  // namespace ombrix
