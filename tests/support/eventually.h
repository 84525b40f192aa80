// The one bounded wait of the tests: poll a condition until it holds or the bound passes.
#pragma once

#include <chrono>
#include <thread>

namespace ombrix::testing {

// Polls pred every 10 ms until it holds or max has passed; returns whether it held.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds max = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + max;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace ombrix::testing
