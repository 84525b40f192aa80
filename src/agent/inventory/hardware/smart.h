// Disk health for the "smart" section: the disks of /sys/block, their udev model and
// the verdict of smartctl -H.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "inventory/run_tool.h"
#include "json_text.h"
#include "result.h"

namespace ombrix::inventory::hardware {

struct diskSmartData {
  std::string Identifier;  // "/dev/<name>"
  std::string Model;
  std::string Status;
};

struct BlockDisk {
  std::string Name;   // "sda"
  std::string Model;  // udev ID_MODEL or "unknown"
};

// The status of smartctl -H output: the last field (split at ":") of the last line holding
// "test result", trimmed; empty when there is none.
std::string ParseSmartStatus(std::string_view output);

// The value of E:<key>= in a udev data file; empty when absent.
std::string UdevProperty(std::string_view data, std::string_view key);

// The entries of /sys/block not named loop*, in name order, with their models from
// /run/udev/data/b<major:minor>.
Result<std::vector<BlockDisk>> ListDisks(const std::string& root = "");

// Runs smartctl -H on every disk; a disk whose check fails is logged and left out.
Result<std::vector<diskSmartData>> getDisksHealth(const ToolRunner& tools);

// The rows as the section's array; null when there are none.
Json SmartArray(const std::vector<diskSmartData>& rows);

}  // namespace ombrix::inventory::hardware
