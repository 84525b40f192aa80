// Background tasks: started and forgotten. What escapes a task is caught and logged.
#pragma once

#include <functional>
#include <string>

namespace ombrix {

// Runs fn in a detached thread of its own. An exception that escapes fn is logged at ERROR
// level and reported on standard error; it never ends the process. A thread that cannot be
// started (the system's limit reached) is logged the same way and false is returned.
bool Go(std::string name, std::function<void()> fn);

// Runs fn on the calling thread with the same protection; returns false when it threw.
bool RunGuarded(const std::string& name, const std::function<void()>& fn);

// Ends the process with `status` while background tasks may still run: flushes standard output
// and error and skips the teardown of static objects and libraries (TLS among them) that those
// tasks may be using at that very moment. Under the leak checker the check runs first.
[[noreturn]] void EndProcess(int status);

}  // namespace ombrix
