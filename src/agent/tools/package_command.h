// The system's package manager (apt, yum) run on the agent's behalf: unattended and bounded.
#pragma once

#include <string>
#include <vector>

#include "result.h"

namespace ombrix {

// Runs a package command as root with DEBIAN_FRONTEND=noninteractive, bounded by the time limit
// of the outside programs. The error carries the command's standard error and why it failed, in
// the form "<standard error> <reason>".
Error RunPackageCommand(const std::vector<std::string>& argv);

}  // namespace ombrix
