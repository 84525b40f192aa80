// The system collectors: each builds its section and hands it to the publication
// step with inventory type "system".
#pragma once

#include "inventory/sources.h"

namespace ombrix::inventory::system {

// RATools, Update, OS, in this order.
void Do(const Sources& sources, bool force);

// Each collector is given what it reads besides the machine: the runner of its outside
// programs, the start-up snapshot.
void RATools(const ToolRunner& tools, bool force);
void Update(const ToolRunner& tools, bool force);
void OS(const OSSnapshot& os, bool force);

}  // namespace ombrix::inventory::system
