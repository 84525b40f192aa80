// Pending package updates for the "update" section.
#pragma once

#include <cstdint>
#include <string_view>

#include "inventory/run_tool.h"

namespace ombrix::inventory::system {

struct UpdateCounts {
  uint64_t Patch = 0;
  uint64_t Security = 0;
};

// apt list --upgradable: each line holding "security" counts as a security update, every other
// line (the "Listing..." header included) as a patch.
UpdateCounts CountAptLines(std::string_view output);

// yum's counts are the newline characters of its output.
uint64_t CountNewlines(std::string_view output);

// Runs yum (preferred) or apt as the service expects; zeros when neither exists or they fail.
UpdateCounts CountPendingUpdates(const ToolRunner& tools);

}  // namespace ombrix::inventory::system
