// The equipment query (the settings sync) of the agent's own code, for the system tests: the agent
// itself sends it only minutes after it connects to the broker, and then every few hours.
//
//   equipment_query            one query, then exit
//   equipment_query --stay     reads commands from standard input, one per line, and answers
//                              each with "ok" when it is done: "sync" (one query) or "start" (one
//                              more monitoring collector); the collectors it started live as long
//                              as it does
//
// Uses the installation below /opt/ombrix (conf.json, the agent's log file).
#include <cstdio>
#include <iostream>
#include <string>

#include "log.h"
#include "session/registration.h"
#include "settings.h"
#include "tools/monitoring.h"

int main(int argc, char** argv) {
  using namespace ombrix;
  const bool stay = argc == 2 && std::string(argv[1]) == "--stay";
  if (argc != 1 && !stay) {
    std::fprintf(stderr, "usage: %s [--stay]\n", argv[0]);
    return 2;
  }
  InitSettings(Program::Agent);
  InitLog("ombrix-agent", 0644);
  StartLog();
  // An "updateInventory" answer starts no cycle here: only the query itself is under test.
  if (!stay) {
    EquipmentGet(InventoryStarter());
    return 0;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "sync") {
      EquipmentGet(InventoryStarter());
    } else if (line == "start") {
      monitoring::Start();
    } else {
      std::cout << "unknown" << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  return 0;
}
