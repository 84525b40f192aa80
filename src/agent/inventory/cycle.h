// The inventory cycle: the system collectors, then the hardware collectors.
#pragma once

#include <memory>

#include "inventory/sources.h"

namespace ombrix::inventory {

// Reads the hardware and operating-system start-up snapshots; the cycles run their outside
// programs through tools.
Sources TakeStartupSources(ToolRunner tools);

// One cycle, every collector with the same force flag, each to completion before the next.
void Do(const Sources& sources, bool force);

// Starts Do(force) in a task of its own, which holds the sources until it ends.
void Start(std::shared_ptr<const Sources> sources, bool force);

}  // namespace ombrix::inventory
