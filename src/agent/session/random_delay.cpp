#include "session/random_delay.h"

#include <ctime>
#include <utility>

namespace ombrix {
namespace {

uint64_t entropy() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

RandomDelay::RandomDelay()
    : RandomDelay(entropy(), [] { return static_cast<int64_t>(std::time(nullptr)); }) {}

RandomDelay::RandomDelay(uint64_t process_value, Clock clock)
    : processValue_(process_value), clock_(std::move(clock)) {}

int64_t RandomDelay::DrawUnits(int64_t min, int64_t max) {
  if (max < min) std::swap(min, max);
  const auto second = static_cast<uint64_t>(clock_());
  std::lock_guard lock(mu_);
  // Seeded afresh before every draw: the second alone decides within one process, the process
  // value tells agents apart.
  std::seed_seq seed{static_cast<uint32_t>(second), static_cast<uint32_t>(second >> 32),
                     static_cast<uint32_t>(processValue_),
                     static_cast<uint32_t>(processValue_ >> 32)};
  rng_.seed(seed);
  return std::uniform_int_distribution<int64_t>(min, max)(rng_);
}

std::chrono::milliseconds RandomDelay::Draw(const DelayRange& range) {
  return DrawUnits(range.min, range.max) * range.unit;
}

}  // namespace ombrix
