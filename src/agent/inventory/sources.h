// What the inventory's collectors read besides the machine's present state: the start-up
// snapshots, taken once when the agent starts, and the runner of the outside programs.
#pragma once

#include "inventory/hardware/snapshot.h"
#include "inventory/run_tool.h"
#include "inventory/system/os_info.h"

namespace ombrix::inventory {

struct Sources {
  hardware::Snapshot machine;
  system::OSSnapshot os;
  ToolRunner tools;
};

}  // namespace ombrix::inventory
