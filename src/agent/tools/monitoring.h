// The monitoring collector: Metricbeat, run by the agent as a child process while monitoring is
// enabled for the equipment. The agent downloads and checks it, fetches the configuration the
// server makes for this equipment, starts and stops it, and replaces the configuration when the
// server announces a new version.
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"
#include "result.h"

namespace ombrix::monitoring {

std::string Folder();      // <dependencies>/metricbeat
std::string Program();     // <folder>/metricbeat
std::string ConfigFile();  // <folder>/metricbeat.yml

// Whether monitoring is enabled in the configuration ("monitoring_beat").
bool Active();
// Brings the running state in line with Active: installs and starts, or stops.
void CheckStatus();
// Fetches the configuration again and restarts the collector when the server's version differs
// from the file's "yaml_config_version" (quotes in the server's text are ignored).
void CheckYAMLVersion(std::string server_version);
// Starts the collector with "-c" and the configuration file, and keeps it as a child.
void Start();
// Ends every collector this agent started, and nothing else.
void Stop();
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
// The collectors this agent started that still run.
std::vector<pid_t> getPIDs();

}  // namespace ombrix::monitoring
