/*
 * Checks which init system ServiceManager picks and the service definition it produces for each.
 * The choice depends on marker paths in a ServiceLayout, so the tests steer it by pointing them at
 * paths that exist or not. The definition is returned as text from the program path, and nothing
 * is installed.
 */
#include "service/init_service.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

// Makes at most one marker exist, using "/" as a path that is always there. For SysV neither
// exists, so it is what remains when the other two are ruled out.
ServiceLayout layoutFor(InitSystem kind) {
  ServiceLayout l;
  // Point the markers at paths that exist or not, to choose the init system.
  l.SystemdRunDir = kind == InitSystem::Systemd ? "/" : "/nonexistent/systemd";
  l.InitctlPath = kind == InitSystem::Upstart ? "/" : "/nonexistent/initctl";
  return l;
}

TEST(ServiceManager, ChoosesTheInitSystem) {
  for (auto kind : {InitSystem::Systemd, InitSystem::SysV, InitSystem::Upstart}) {
    EXPECT_EQ(ServiceManager({}, layoutFor(kind)).Kind(), kind);
  }
}

TEST(ServiceManager, SystemdUnit) {
  ServiceManager m({}, layoutFor(InitSystem::Systemd));
  EXPECT_EQ(m.DefinitionPath(), "/etc/systemd/system/ombrix-agent.service");
  // The whole unit is compared, so blank lines, the empty Requires and After entries and the space
  // after the program path are all part of the expectation.
  EXPECT_EQ(m.Definition("/opt/ombrix/bin/ombrix-agent"),
            "[Unit]\nDescription=Ombrix Agent\nRequires=\nAfter=\n\n"
            "[Service]\nType=notify\nPIDFile=/var/run/ombrix-agent.pid\n"
            "ExecStartPre=/bin/rm -f /var/run/ombrix-agent.pid\n"
            "ExecStart=/opt/ombrix/bin/ombrix-agent \nRestart=on-failure\nWatchdogSec=180\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
}

TEST(ServiceManager, UpstartJob) {
  ServiceManager m({}, layoutFor(InitSystem::Upstart));
  EXPECT_EQ(m.DefinitionPath(), "/etc/init/ombrix-agent.conf");
  const std::string job = m.Definition("/x/ombrix-agent");
  for (const char* line :
       {"# ombrix-agent Ombrix Agent\n", "description     \"Ombrix Agent\"\n",
        "start on runlevel [2345]\n", "stop on runlevel [016]\n", "respawn\n",
        "exec /x/ombrix-agent  >> /var/log/ombrix-agent.log 2>> /var/log/ombrix-agent.err\n"}) {
    // Searching for single lines leaves the rest of the job text free to change; the failing line
    // is printed.
    EXPECT_NE(job.find(line), std::string::npos) << line;
  }
}

TEST(ServiceManager, SysVScriptHeader) {
  ServiceManager m({}, layoutFor(InitSystem::SysV));
  EXPECT_EQ(m.DefinitionPath(), "/etc/init.d/ombrix-agent");
  const std::string script = m.Definition("/x/ombrix-agent");
  for (const char* line :
       {"# chkconfig: 2345 87 17\n", "# Provides:          ombrix-agent\n",
        "# Required-Start:    $network $named\n", "# Required-Stop:     $network $named\n",
        "# Default-Start:     2 3 4 5\n", "# Default-Stop:      0 1 6\n",
        "# Short-Description: This service manages the Ombrix Agent.\n",
        "exec_path=\"/x/ombrix-agent\"\n", "/etc/rc.d/init.d/functions", "/etc/sysconfig/$proc",
        "/var/lock/subsys/$proc", "/var/run/$proc.pid"}) {
    EXPECT_NE(script.find(line), std::string::npos) << line;
  }
  // rfind with position 0 matches only at the very start, where the interpreter line has to stand
  // for the kernel to recognise it.
  EXPECT_EQ(script.rfind("#!/bin/sh\n", 0), 0u);
}

TEST(ServiceManager, OKTag) {
  EXPECT_EQ(OKTag(), "\t\t\t\t\t[  \x1b[32mOK\x1b[0m  ]");
}

}  // namespace
}  // namespace ombrix
