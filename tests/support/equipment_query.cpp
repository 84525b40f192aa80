// The equipment query (the settings sync) of the agent's own code, for the system tests: the agent
// itself sends it only minutes after it connects to the broker, and then every few hours.
//
//   equipment_query            one query, then exit
//   equipment_query --stay     reads commands from standard input, one per line, and answers
//                              each with "ok" when it is done: "sync" (one query), "start" (one
//                              more monitoring collector) or "script ID" (one run of a short
//                              script through the agent's script actions: its file, its rows in
//                              the database, its result posted or kept for a later post); the
//                              collectors it started live as long as it does
//
// Uses the installation below /opt/ombrix (conf.json, the agent's log file).
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "actions/scripts/script_run.h"
#include "database.h"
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
  // An "updateInventory" answer starts no cycle here: only the query itself is under test. The
  // collectors are kept in a set of their own, shared with the tasks that wait for them.
  const EquipmentQueryParts query{.startInventory = InventoryStarter(),
                                  .collectors = std::make_shared<ChildSet>()};
  // The agent's script actions over their durable queue, as the agent builds them and as
  // lasting: never destroyed, so the queue's worker may still be posting when the program ends.
  static AgentScripts* const scripts = new AgentScripts();
  if (!stay) {
    EquipmentGet(query);
    return 0;
  }
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "sync") {
      EquipmentGet(query);
    } else if (line == "start") {
      monitoring::Start(query.collectors);
    } else if (line.rfind("script ", 0) == 0) {
      // The database as the agent opens it at start (this program's own name would open it
      // read-only); only when scripts are asked for, so the other uses leave no database.
      static const bool opened = [] {
        Error err = OpenDB(DBAccess::ReadWrite);
        if (err.ok()) err = CreateTables();
        if (!err.ok()) std::fprintf(stderr, "database: %s\n", err.Text().c_str());
        return err.ok();
      }();
      if (!opened) return 1;
      const int64_t id = std::stoll(line.substr(7));
      scripts->actions.Run(id, "fault", "sh", "#!/bin/sh\necho " + std::to_string(id) + "\n", "60");
    } else {
      std::cout << "unknown" << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  return 0;
}
