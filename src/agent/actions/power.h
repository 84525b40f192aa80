// Reboot and shut down the equipment, and run a program to collect its output (optionally as a
// user of the machine).
#pragma once

#include <string>
#include <vector>

#include "active_user.h"
#include "child_process.h"
#include "result.h"

namespace ombrix {

// Start "shutdown -r now" / "shutdown -h now" (looked up on PATH) without waiting for it.
// A failure is logged here and returned.
Error Reboot();
Error Shutdown();

// Runs program (looked up on PATH) with args and waits for it. Its standard output when it exits
// with status 0; otherwise an error "<stdout> <stderr> <exit status N>". With a user, the program
// runs under that user's ids and groups.
Result<std::string> RunCommand(const std::string& program, const std::vector<std::string>& args,
                               const UserAccount* user = nullptr);

}  // namespace ombrix
