#include "inventory/system/updates.h"

#include <algorithm>

#include "child_process.h"
#include "files.h"
#include "log.h"

namespace ombrix::inventory::system {

UpdateCounts CountAptLines(std::string_view output) {
  UpdateCounts c;
  ForEachLine(output, [&](std::string_view line) {
    if (line.find("security") != std::string_view::npos) {
      ++c.Security;
    } else {
      ++c.Patch;
    }
  });
  return c;
}

uint64_t CountNewlines(std::string_view output) {
  return static_cast<uint64_t>(std::count(output.begin(), output.end(), '\n'));
}

UpdateCounts CountPendingUpdates(const ToolRunner& tools) {
  UpdateCounts c;
  if (LookPath("yum")) {
    LogEntry{.Level = kDebug, .Msg = "Obtendo informações de atualização pelo comando yum"}.New();
    if (auto all = tools.RunTool({"yum", "-d0", "updateinfo", "list"}); all.ok()) {
      c.Patch = CountNewlines(all.value());
    } else {
      LogEntry{.Level = kError, .Error = all.error(), .Msg = "Erro ao obter as atualizações: "}
          .New();
    }
    if (auto sec = tools.RunTool({"yum", "-d0", "updateinfo", "list", "sec"}); sec.ok()) {
      c.Security = CountNewlines(sec.value());
    }
  } else if (LookPath("apt")) {
    LogEntry{.Level = kDebug, .Msg = "Obtendo informações de atualização pelo comando apt"}.New();
    if (auto out = tools.RunTool({"apt", "list", "--upgradable"}); out.ok()) {
      c = CountAptLines(out.value());
    } else {
      LogEntry{.Level = kError, .Error = out.error(), .Msg = "Erro ao obter as atualizações: "}
          .New();
    }
  }
  return c;
}

}  // namespace ombrix::inventory::system
