// Processor facts for the "cpu" section: /proc/cpuinfo, cpufreq, topology and the
// temperature that "sensors" reports.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inventory/run_tool.h"
#include "json_text.h"

namespace ombrix::inventory::hardware {

// One block of /proc/cpuinfo: its "name : value" pairs (names and values trimmed).
using CpuInfoBlock = std::map<std::string, std::string>;
std::vector<CpuInfoBlock> ParseCpuInfo(std::string_view text);

// The number of "processor" lines whose value is a decimal number.
int CountLogicalProcessors(std::string_view cpuinfo);
// The number of /proc/stat lines that begin with "cpu" and a digit.
int CountStatCpus(std::string_view stat);
// The sum over distinct "physical id" values of their "cpu cores".
int CountCoresFromCpuInfo(const std::vector<CpuInfoBlock>& blocks);

// A chip of "sensors" output: its name line and its "name: value" entries in order.
struct SensorChip {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Entries;
};
std::vector<SensorChip> ParseSensors(std::string_view output);
// The temperature text of the last chip holding an entry "CPU" or "Core 0" with a d+.d+ value.
std::string TemperatureFromSensors(const std::vector<SensorChip>& chips);

// The frequency of processor n in MHz: cpufreq's cpuinfo_max_freq / 1000 (again / 1000 above
// 9999); otherwise the "cpu MHz" value given.
double ProcessorMHz(const std::string& root, int n, const std::string& cpu_mhz);

// Physical cores: distinct core_cpus_list texts, then thread_siblings_list, then cpuinfo.
int CountPhysicalCores(const std::string& root, const std::vector<CpuInfoBlock>& blocks);

// Runs "sensors"; empty text when it fails or gives no temperature.
std::string getCPUTemperature(const ToolRunner& tools);

// The "cpu" object of the machine below root.
Json CpuObject(const std::string& root, const std::string& temperature);

}  // namespace ombrix::inventory::hardware
