// One inventory cycle of the agent's own code, for the system tests: the agent itself starts
// unforced cycles only from the equipment query, which the broker session schedules minutes
// after it connects.
//
//   inventory_run force|unforced
//
// Uses the installation below /opt/ombrix (conf.json, the database, the agent's log file).
#include <cstdio>
#include <cstring>

#include "database.h"
#include "inventory/cycle.h"
#include "log.h"
#include "settings.h"

int main(int argc, char** argv) {
  using namespace ombrix;
  if (argc != 2 || (std::strcmp(argv[1], "force") != 0 && std::strcmp(argv[1], "unforced") != 0)) {
    std::fprintf(stderr, "usage: %s force|unforced\n", argv[0]);
    return 2;
  }
  InitSettings(Program::Agent);
  InitLog("ombrix-agent", 0644);
  StartLog();
  // Read-write like the agent: the access follows the program name otherwise.
  if (Error err = OpenDB(DBAccess::ReadWrite); !err.ok()) {
    std::fprintf(stderr, "database: %s\n", err.Text().c_str());
    return 1;
  }
  if (Error err = CreateTables(); !err.ok()) {
    std::fprintf(stderr, "tables: %s\n", err.Text().c_str());
    return 1;
  }
  const inventory::Sources sources = inventory::TakeStartupSources(inventory::ToolRunner());
  inventory::Do(sources, std::strcmp(argv[1], "force") == 0);
  CloseDB();
  return 0;
}
