// The monitoring collector: Metricbeat, run by the agent as a child process while monitoring is
// enabled for the equipment. The agent downloads and checks it, fetches the configuration the
// server makes for this equipment, starts and stops it, and replaces the configuration when the
// server announces a new version.
#pragma once

#include <sys/types.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"
#include "result.h"
#include "tools/child_set.h"

namespace ombrix::monitoring {

std::string Folder();      // <dependencies>/metricbeat
std::string Program();     // <folder>/metricbeat
std::string ConfigFile();  // <folder>/metricbeat.yml

// The collectors this agent started are kept in one ChildSet, by their handles: Stop signals
// these and no process that only looks like one.

// Whether monitoring is enabled in the configuration ("monitoring_beat").
bool Active();
// Brings the running state in line with Active: installs and starts, or stops.
void CheckStatus(const std::shared_ptr<ChildSet>& collectors);
// Fetches the configuration again and restarts the collector when the server's version differs
// from the file's "yaml_config_version" (quotes in the server's text are ignored).
void CheckYAMLVersion(const std::shared_ptr<ChildSet>& collectors, std::string server_version);
// Starts the collector with "-c" and the configuration file and keeps it in the set; a task
// waits for it, forgets it once it has ended and holds a share of the set until then.
void Start(const std::shared_ptr<ChildSet>& collectors);
// Ends every collector of the set, and nothing else.
void Stop(ChildSet& collectors);
// Makes sure the program and its configuration are present; false when they are not.
bool checkInstall();
// Downloads the archive, checks it against its ".md5" file and unpacks it.
LogEntry installMetricbeat();
// The configuration file's text from the server's answer: a YAML mapping, written back with the
// keys of every mapping in order and texts that would read as something else kept quoted. An
// answer that is not YAML or not a mapping is an error.
Result<std::string> ConfigText(std::string_view answer);
// Fetches the configuration and writes it (0600, root only: it holds the shipping credentials).
LogEntry downloadConf();
// The collectors of the set that still run.
std::vector<pid_t> getPIDs(const ChildSet& collectors);

}  // namespace ombrix::monitoring
