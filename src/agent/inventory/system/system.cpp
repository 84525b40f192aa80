#include "inventory/system/system.h"

#include <string>

#include "inventory/publish.h"
#include "inventory/system/ra_tools.h"
#include "inventory/system/updates.h"
#include "log.h"

namespace ombrix::inventory::system {

void Do(const Sources& sources, bool force) {
  RATools(sources.tools, force);
  Update(sources.tools, force);
  OS(sources.os, force);
}

void RATools(const ToolRunner& tools, bool force) {
  LogEntry{.Level = kInfo, .Msg = "Fazendo inventário de informações de acesso remoto: "}.New();
  PublishSection(kSystem, "ra_tools", Json{{"ra_tools", RAToolsObject(tools)}}, force,
                 "Inventário de ferramentas de acesso remoto: ");
}

void Update(const ToolRunner& tools, bool force) {
  LogEntry{.Level = kInfo, .Msg = "Fazendo inventário de atualizações do sistema: "}.New();
  const UpdateCounts c = CountPendingUpdates(tools);
  PublishSection(kSystem, "update",
                 Json{{"updates", Json{{"patch", std::to_string(c.Patch)},
                                       {"security", std::to_string(c.Security)}}}},
                 force, "Inventário de Atualizações: ");
}

void OS(const OSSnapshot& s, bool force) {
  LogEntry{.Level = kInfo, .Msg = "Fazendo inventário de SO: "}.New();
  PublishSection(kSystem, "os",
                 Json{{"operating_system", Json{{"kernel", s.KernelRelease},
                                                {"name", s.DistributionID + " " + s.Machine},
                                                {"version", s.DistributionVersion}}},
                      {"os_type", "linux"}},
                 force, "Inventário de SO: ");
}

}  // namespace ombrix::inventory::system
