// Installs and drives the agent as a system service under systemd, SysV init or upstart.
#pragma once

#include <string>

#include "result.h"

namespace ombrix {

enum class InitSystem { Systemd, SysV, Upstart };

struct ServiceConfig {
  std::string Name = "ombrix-agent";
  std::string Description = "Ombrix Agent";
  std::string Dependencies;  // none
  std::string Args;          // no extra start arguments
};

// Where the service definitions and the init system's markers live; the real system's by
// default.
struct ServiceLayout {
  std::string SystemdRunDir = "/run/systemd/system";
  std::string InitctlPath = "/sbin/initctl";
  std::string SystemdDir = "/etc/systemd/system";
  std::string InitdDir = "/etc/init.d";
  std::string RcDirFormat = "/etc/rc{}.d";
  std::string UpstartDir = "/etc/init";
};

// The OK tag printed after a successful service command.
std::string OKTag();

class ServiceManager {
 public:
  ServiceManager(ServiceConfig config, ServiceLayout layout = {});

  InitSystem Kind() const { return kind_; }
  const ServiceConfig& Config() const { return config_; }

  Result<std::string> Install();
  Result<std::string> Remove();
  Result<std::string> Start();
  Result<std::string> Stop();
  // Restarts the service whatever state it is in (a failed unit included): used to bring a
  // restored build up after an update that did not prove itself.
  Error Restart();
  // "Service (pid  N) is running...", "Service is running..." or "Service is stopped".
  Result<std::string> Status();

  // The definition file's path and content for this init system.
  std::string DefinitionPath() const;
  std::string Definition(const std::string& executable) const;

 private:
  Error checkPrivileges() const;
  bool installed() const;
  // The status text and whether the service runs.
  std::pair<std::string, bool> checkRunning() const;
  std::string executablePath() const;

  ServiceConfig config_;
  ServiceLayout layout_;
  InitSystem kind_;
};

}  // namespace ombrix
