// An environment variable set for one stretch of a program's start-up and then put back as it
// was, so that what the program forces on a library it starts (the desktop toolkit reads its
// switches once, while it initialises) does not pass on to the programs it runs later.
#pragma once

#include <optional>
#include <string>

namespace ombrix {

class ScopedEnv {
 public:
  // Sets name to value whatever the environment held.
  ScopedEnv(std::string name, const std::string& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // The earlier value again, or no variable if there was none. glibc replaces and removes the
  // entry in place, so a thread the library started meanwhile reads one value or the other.
  ~ScopedEnv();

 private:
  const std::string name_;
  const std::optional<std::string> earlier_;
};

}  // namespace ombrix
