// Who is at the screen, for what only that person may get (a tray's requests, the settings):
// the user of the active session of seat0 as the login manager alone names it, and a watch of
// its changes. Unlike GetActiveUser there is no fallback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>

#include "result.h"

namespace ombrix {

// The user of the active session of seat0 when that session is a desktop (not the login
// screen's), on a private connection of its own, each request bounded; an error when there is
// none or the login manager cannot be asked. Logs nothing.
Result<uid_t> ActiveSeatUser(std::chrono::milliseconds each_request = std::chrono::seconds(1));
// The type logind gives the active session of seat0 ("x11", "wayland", "tty", ...), on the same
// terms: a private connection, each request bounded, nothing logged.
Result<std::string> ActiveSeatSessionType(
    std::chrono::milliseconds each_request = std::chrono::seconds(1));
// That lookup as a value, so that tests can name the user themselves.
using SeatUserLookup = std::function<Result<uid_t>()>;

// Calls `changed` whenever the login manager reports that the active session of seat0 changed,
// and when the login manager itself (re)starts, from a thread of its own that sleeps until the
// system bus has such a message for it: no polling. A lost bus connection ends the watch (logged).
class ActiveSessionWatch {
 public:
  ~ActiveSessionWatch();
  ActiveSessionWatch(const ActiveSessionWatch&) = delete;
  ActiveSessionWatch& operator=(const ActiveSessionWatch&) = delete;

  static Result<std::unique_ptr<ActiveSessionWatch>> Start(std::function<void()> changed);
  // Ends the watch and waits for its thread; `changed` is not called afterwards.
  void Stop();

 private:
  struct State;
  explicit ActiveSessionWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ombrix
