#include "inventory/cycle.h"

#include "inventory/hardware/hardware.h"
#include "inventory/system/system.h"
#include "log.h"
#include "tasks.h"

namespace ombrix::inventory {

Sources TakeStartupSources(ToolRunner tools) {
  return Sources{.machine = hardware::ReadSnapshot(),
                 .os = system::ReadOSSnapshot(),
                 .tools = std::move(tools)};
}

void Do(const Sources& sources, bool force) {
  LogEntry{.Level = kNotice, .Msg = "Fazendo o inventário"}.New();
  system::Do(sources, force);
  hardware::Do(sources, force);
  LogEntry{.Level = kNotice, .Msg = "Inventário Finalizado"}.New();
}

void Start(std::shared_ptr<const Sources> sources, bool force) {
  Go("inventário", [sources = std::move(sources), force] { Do(*sources, force); });
}

}  // namespace ombrix::inventory
