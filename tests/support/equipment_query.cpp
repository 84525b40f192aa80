// One equipment query of the agent's own code, for the system tests: the agent itself sends it
// only minutes after it connects to the broker, and then every few hours.
//
//   equipment_query
//
// Uses the installation below /opt/ombrix (conf.json, the agent's log file).
#include <cstdio>

#include "log.h"
#include "session/registration.h"
#include "settings.h"

int main(int argc, char** argv) {
  using namespace ombrix;
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  InitSettings(Program::Agent);
  InitLog("ombrix-agent", 0644);
  StartLog();
  // An "updateInventory" answer starts no cycle here: only the query itself is under test.
  EquipmentGet(InventoryStarter());
  return 0;
}
