// Ending the servers that test fixtures start as child processes.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace ombrix::testing {

// Sends SIGTERM to the child and reaps it; pid becomes -1. Nothing happens when it is not running.
inline void StopChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace ombrix::testing
