// Background tasks: started and forgotten. What escapes a task is caught and logged.
#pragma once

#include <functional>
#include <string>

namespace ombrix {

// Runs fn in a detached thread of its own. An exception that escapes fn is logged at ERROR
// level and reported on standard error; it never ends the process.
void Go(std::string name, std::function<void()> fn);

// Runs fn on the calling thread with the same protection; returns false when it threw.
bool RunGuarded(const std::string& name, const std::function<void()>& fn);

}  // namespace ombrix
