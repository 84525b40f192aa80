#include "inventory/hardware/memory.h"

#include <charconv>
#include <regex>

#include <fmt/format.h>

#include "files.h"

namespace ombrix::inventory::hardware {

std::vector<DmiRecord> ParseDmidecode(std::string_view text) {
  static const std::regex header(
      R"(^Handle\s+(0x[0-9A-Fa-f]+),\s+DMI\s+type\s+(\d+),\s+(\d+)\s+bytes\s*$)");
  std::vector<DmiRecord> out;
  // Split into blocks at blank lines.
  std::vector<std::vector<std::string>> blocks(1);
  ForEachLine(text, [&](std::string_view raw) {
    std::string line(raw);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (Trim(line).empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
      return;
    }
    blocks.back().push_back(std::move(line));
  });
  for (const auto& b : blocks) {
    if (b.size() < 2) continue;
    std::smatch m;
    if (!std::regex_match(b[0], m, header)) continue;
    // A type or size beyond an int makes no record (stoi would throw out of the inventory).
    int type = 0, size = 0;
    const auto number = [](const std::ssub_match& digits, int& value) {
      const auto [end, ec] =
          std::from_chars(&*digits.first, &*digits.first + digits.length(), value);
      return ec == std::errc() && end == &*digits.first + digits.length();
    };
    if (!number(m[2], type) || !number(m[3], size)) continue;
    DmiRecord r{.Handle = m[1].str(), .Type = type, .Size = size, .Title = Trim(b[1])};
    std::string list;  // the list field being filled
    for (size_t i = 2; i < b.size(); ++i) {
      const std::string& line = b[i];
      if (line.rfind("\t\t", 0) == 0) {
        if (list.empty()) continue;
        std::string& v = r.Fields[list];
        if (!v.empty()) v += "\t\t";
        v += line.substr(2);
        continue;
      }
      if (line.empty() || line[0] != '\t') continue;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = line.substr(1, colon - 1);
      const std::string value = Trim(std::string_view(line).substr(colon + 1));
      if (value.empty()) {
        // "\tName:" alone opens a list.
        list = name;
        r.Fields[name] = "";
      } else {
        list.clear();
        r.Fields[name] = value;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<DmiRecord> RecordsOfType(const std::vector<DmiRecord>& records, int type) {
  std::vector<DmiRecord> out;
  for (const auto& r : records) {
    if (r.Type == type) out.push_back(r);
  }
  return out;
}

uint64_t MebibyteCount(std::string_view text) {
  const std::string digits = FilterInt(text);
  // A number too large for a byte count is no count (stoull would throw, the product wrap).
  uint64_t count = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (digits.empty() || ec != std::errc() || count > UINT64_MAX / 1048576ULL) return 0;
  return count * 1048576ULL;
}

// dmidecode 3.0 to 3.2 print "Configured Clock Speed"; 3.3 and later (Debian 11 on) print
// "Configured Memory Speed" for the same value, which is taken when the older name is absent.
static std::string configuredSpeed(const DmiRecord& r) {
  for (const char* k : {"Configured Clock Speed", "Configured Memory Speed"}) {
    if (auto it = r.Fields.find(k); it != r.Fields.end()) return it->second;
  }
  return "";
}

Json getMemorySpecs(const std::vector<DmiRecord>& type17) {
  Json out = Json::object();
  auto field = [](const DmiRecord& r, const char* k) {
    auto it = r.Fields.find(k);
    return it == r.Fields.end() ? std::string() : it->second;
  };
  for (size_t i = 0; i < type17.size(); ++i) {
    const DmiRecord& r = type17[i];
    std::string size = field(r, "Size");
    for (auto& c : size) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (size == "no module installed") continue;
    out[std::to_string(i)] = Json{
        {"bankLabel", field(r, "Bank Locator")},    {"capacity", MebibyteCount(field(r, "Size"))},
        {"manufacturer", field(r, "Manufacturer")}, {"partNumber", field(r, "Part Number")},
        {"speed", FilterInt(configuredSpeed(r))},   {"type", field(r, "Type")}};
  }
  return out;
}

Json MemoryObject(const std::vector<DmiRecord>& records, uint64_t speed) {
  const auto type17 = RecordsOfType(records, 17);
  const auto type19 = RecordsOfType(records, 19);
  uint64_t actual = 0;
  if (!type19.empty()) {
    auto it = type19.front().Fields.find("Range Size");
    if (it != type19.front().Fields.end()) actual = MebibyteCount(it->second);
  }
  return Json{{"actual", actual},
              {"memories", getMemorySpecs(type17)},
              {"slots", std::to_string(type17.size())},
              {"speed", speed}};
}

Result<std::string> FindDmidecode(const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    const std::string p = f + "/dmidecode";
    if (FileExist(p)) return p;
  }
  return Error::New(fmt::format("Unable to find the '{}' binary", "dmidecode"));
}

}  // namespace ombrix::inventory::hardware
