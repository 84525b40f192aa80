#include "inventory/hardware/smart.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "files.h"
#include "log.h"

namespace ombrix::inventory::hardware {

std::string ParseSmartStatus(std::string_view output) {
  std::string status;
  ForEachLine(output, [&](std::string_view line) {
    if (line.find("test result") == std::string_view::npos) return;
    const size_t colon = line.rfind(':');
    status = Trim(colon == std::string_view::npos ? line : line.substr(colon + 1));
  });
  return status;
}

std::string UdevProperty(std::string_view data, std::string_view key) {
  const std::string prefix = fmt::format("E:{}=", key);
  std::optional<std::string> value;
  ForEachLine(data, [&](std::string_view line) {
    if (!value && line.substr(0, prefix.size()) == prefix) value = line.substr(prefix.size());
  });
  return value.value_or("");
}

Result<std::vector<BlockDisk>> ListDisks(const std::string& root) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root + "/sys/block", ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("loop", 0) != 0) names.push_back(n);
  }
  if (ec) return Error::New(ec.message());
  std::sort(names.begin(), names.end());
  std::vector<BlockDisk> out;
  for (const auto& n : names) {
    std::string model;
    if (auto dev = ReadFile(root + "/sys/block/" + n + "/dev", 64); dev.ok()) {
      if (auto data = ReadFile(root + "/run/udev/data/b" + Trim(dev.value()), 1024 * 1024);
          data.ok()) {
        model = UdevProperty(data.value(), "ID_MODEL");
      }
    }
    out.push_back(BlockDisk{.Name = n, .Model = model.empty() ? "unknown" : model});
  }
  return out;
}

Result<std::vector<diskSmartData>> getDisksHealth(const ToolRunner& tools) {
  auto disks = ListDisks();
  if (!disks.ok()) return disks.error();
  std::vector<diskSmartData> rows;
  for (const auto& d : disks.value()) {
    const std::string path = "/dev/" + d.Name;
    auto out = tools.RunCommandBounded({"smartctl", "-H", path});
    if (!out.ok()) {
      LogEntry{.Level = kError,
               .Error = out.error(),
               .Msg = fmt::format(
                   "Ocorreu um erro ao obter as informações de S.M.A.R.T para o disco {}", path)}
          .New();
      continue;
    }
    rows.push_back(diskSmartData{
        .Identifier = path, .Model = d.Model, .Status = ParseSmartStatus(out.value())});
  }
  return rows;
}

Json SmartArray(const std::vector<diskSmartData>& rows) {
  if (rows.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& r : rows)
    a.push_back(Json{{"identifier", r.Identifier}, {"model", r.Model}, {"status", r.Status}});
  return a;
}

}  // namespace ombrix::inventory::hardware
