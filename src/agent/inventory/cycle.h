// The inventory cycle: the system collectors, then the hardware collectors.
#pragma once

namespace ombrix::inventory {

// Takes the hardware and operating-system start-up snapshots (once per process).
void TakeStartupSnapshots();

// One cycle, every collector with the same force flag, each to completion before the next.
void Do(bool force);

// Starts Do(force) in a task of its own.
void Start(bool force);

}  // namespace ombrix::inventory
