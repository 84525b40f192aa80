#include "inventory/hardware/cpu.h"

#include <glob.h>

#include <cstdlib>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "files.h"
#include "log.h"

namespace ombrix::inventory::hardware {
namespace {

bool isDecimal(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string> globPaths(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

int distinctContents(const std::string& root, const std::string& file) {
  std::set<std::string> seen;
  for (const auto& p : globPaths(root + "/sys/devices/system/cpu/cpu[0-9]*/topology/" + file)) {
    if (auto t = ReadFile(p, 4096); t.ok()) seen.insert(Trim(t.value()));
  }
  return static_cast<int>(seen.size());
}

}  // namespace

std::vector<CpuInfoBlock> ParseCpuInfo(std::string_view text) {
  std::vector<CpuInfoBlock> out;
  CpuInfoBlock cur;
  ForEachLine(text, [&](std::string_view line) {
    if (Trim(line).empty()) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    cur[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  });
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

int CountLogicalProcessors(std::string_view cpuinfo) {
  int n = 0;
  ForEachLine(cpuinfo, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    if (Trim(line.substr(0, colon)) == "processor" && isDecimal(Trim(line.substr(colon + 1)))) ++n;
  });
  return n;
}

int CountStatCpus(std::string_view stat) {
  int n = 0;
  ForEachLine(stat, [&](std::string_view line) {
    if (line.size() > 3 && line.substr(0, 3) == "cpu" && line[3] >= '0' && line[3] <= '9') ++n;
  });
  return n;
}

int CountCoresFromCpuInfo(const std::vector<CpuInfoBlock>& blocks) {
  std::map<std::string, int> cores;
  for (const auto& b : blocks) {
    auto id = b.find("physical id");
    auto c = b.find("cpu cores");
    if (id == b.end() || c == b.end()) continue;
    cores[id->second] = std::atoi(c->second.c_str());
  }
  int sum = 0;
  for (const auto& [id, n] : cores) sum += n;
  return sum;
}

std::vector<SensorChip> ParseSensors(std::string_view output) {
  std::vector<SensorChip> chips;
  ForEachLine(output, [&](std::string_view line) {
    if (line.empty()) return;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      chips.push_back(SensorChip{.Name = std::string(line)});
      return;
    }
    if (chips.empty()) return;
    const std::string_view rest = line.substr(colon + 1);
    const size_t second = rest.find(':');
    const std::string_view value = second == std::string_view::npos ? rest : rest.substr(0, second);
    chips.back().Entries.emplace_back(std::string(line.substr(0, colon)), Trim(value));
  });
  return chips;
}

std::string TemperatureFromSensors(const std::vector<SensorChip>& chips) {
  static const std::regex number(R"([0-9]+\.[0-9]+)");
  std::string temperature;
  for (const auto& chip : chips) {
    for (const auto& [name, value] : chip.Entries) {
      if (name != "CPU" && name != "Core 0") continue;
      const std::string cut = value.substr(0, value.find("\xC2\xBA"
                                                         "C"));
      std::smatch m;
      if (std::regex_search(cut, m, number)) {
        temperature = m.str();
        break;
      }
    }
  }
  return temperature;
}

double ProcessorMHz(const std::string& root, int n, const std::string& cpu_mhz) {
  const std::string path =
      fmt::format("{}/sys/devices/system/cpu/cpu{}/cpufreq/cpuinfo_max_freq", root, n);
  if (auto t = ReadFile(path, 64); t.ok()) {
    const std::string v = Trim(t.value());
    char* end = nullptr;
    double mhz = std::strtod(v.c_str(), &end);
    if (!v.empty() && *end == '\0') {
      mhz /= 1000.0;
      if (mhz > 9999) mhz /= 1000.0;
      return mhz;
    }
  }
  return std::strtod(cpu_mhz.c_str(), nullptr);
}

int CountPhysicalCores(const std::string& root, const std::vector<CpuInfoBlock>& blocks) {
  if (int n = distinctContents(root, "core_cpus_list"); n > 0) return n;
  if (int n = distinctContents(root, "thread_siblings_list"); n > 0) return n;
  return CountCoresFromCpuInfo(blocks);
}

std::string getCPUTemperature(const ToolRunner& tools) {
  auto out = tools.RunTool({"sensors"});
  if (!out.ok()) {
    LogEntry{.Level = kError,
             .Error = Error::New("lm-sensors missing"),
             .Msg = "Erro ao obter informações de temperatura: ",
             .DebugData = out.error().Text()}
        .New();
    return "";
  }
  const auto chips = ParseSensors(out.value());
  Json parsed = Json::object();
  for (const auto& c : chips) {
    Json e = Json::object();
    for (const auto& [k, v] : c.Entries) e[k] = v;
    parsed[c.Name] = e;
  }
  LogEntry{.Level = kDebug,
           .Msg = "Obtendo as informações de temperatura: ",
           .DebugData = FormatValue(parsed)}
      .New();
  return TemperatureFromSensors(chips);
}

Json CpuObject(const std::string& root, const std::string& temperature) {
  Json o{{"core", 0}, {"logical_processor", 0}, {"temperature", temperature}};
  auto info = ReadFile(root + "/proc/cpuinfo");
  std::vector<CpuInfoBlock> blocks;
  if (!info.ok()) {
    LogEntry{.Level = kError,
             .Error = info.error(),
             .Msg = "Ocorreu um erro ao obter as informações de processador: "}
        .New();
  } else {
    blocks = ParseCpuInfo(info.value());
  }
  // The first block that describes a processor (some kernels print a header block first).
  const CpuInfoBlock* first = nullptr;
  for (const auto& b : blocks) {
    if (b.contains("processor")) {
      first = &b;
      break;
    }
  }
  if (first) {
    auto get = [&](const char* k) {
      auto it = first->find(k);
      return it == first->end() ? std::string() : it->second;
    };
    o["manufacturer"] = get("vendor_id");
    o["name"] = get("model name");
    const int n = std::atoi(get("processor").c_str());
    o["speed"] = ProcessorMHz(root, n, get("cpu MHz"));
  }
  o["core"] = CountPhysicalCores(root, blocks);
  int logical = info.ok() ? CountLogicalProcessors(info.value()) : 0;
  if (logical == 0) {
    if (auto stat = ReadFile(root + "/proc/stat"); stat.ok()) {
      logical = CountStatCpus(stat.value());
    } else {
      LogEntry{.Level = kError,
               .Error = stat.error(),
               .Msg = "Ocorreu um erro ao obter o número de processadores lógicos: "}
          .New();
    }
  }
  o["logical_processor"] = logical;
  return o;
}

}  // namespace ombrix::inventory::hardware
