// The system collectors: each builds its section and hands it to the publication
// step with inventory type "system".
#pragma once

namespace ombrix::inventory::system {

// RATools, Update, OS, in this order.
void Do(bool force);

void RATools(bool force);
void Update(bool force);
void OS(bool force);

}  // namespace ombrix::inventory::system
