// The default application icon: the agent keeps the assets folder's copy identical to the one
// it carries, for the tray to show.
#pragma once

#include "result.h"

namespace ombrix {

// Writes the embedded favicon.png to the assets folder when the copy there differs or is
// missing. A write failure is logged, not returned; the next check tries again.
Error CheckIconsUpdate();

}  // namespace ombrix
