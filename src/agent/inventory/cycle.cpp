#include "inventory/cycle.h"

#include "inventory/hardware/hardware.h"
#include "inventory/hardware/snapshot.h"
#include "inventory/system/os_info.h"
#include "inventory/system/system.h"
#include "log.h"
#include "tasks.h"

namespace ombrix::inventory {

void TakeStartupSnapshots() {
  hardware::TakeSnapshot();
  system::TakeOSSnapshot();
}

void Do(bool force) {
  LogEntry{.Level = kNotice, .Msg = "Fazendo o inventário"}.New();
  system::Do(force);
  hardware::Do(force);
  LogEntry{.Level = kNotice, .Msg = "Inventário Finalizado"}.New();
}

void Start(bool force) {
  Go("inventário", [force] { Do(force); });
}

}  // namespace ombrix::inventory
