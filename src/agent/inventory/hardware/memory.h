// Memory modules for the "memory" section, from dmidecode's records.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"
#include "result.h"

namespace ombrix::inventory::hardware {

struct DmiRecord {
  std::string Handle;  // "0x1100"
  int Type = -1;
  int Size = 0;  // bytes, from the header
  std::string Title;
  std::map<std::string, std::string> Fields;  // list fields hold their items joined by "\t\t"
};

// dmidecode's text: records separated by blank lines, each opened by a
// "Handle 0x1100, DMI type 17, 40 bytes" header and its title. Anything else is skipped.
std::vector<DmiRecord> ParseDmidecode(std::string_view text);

std::vector<DmiRecord> RecordsOfType(const std::vector<DmiRecord>& records, int type);

// The first decimal run of text multiplied by 1,048,576; 0 when there is none.
uint64_t MebibyteCount(std::string_view text);

// The "memories" object: one member per type-17 record that holds a module, named by its
// position among all type-17 records.
Json getMemorySpecs(const std::vector<DmiRecord>& type17);

// The "memory" object from the records and the snapshot's speed.
Json MemoryObject(const std::vector<DmiRecord>& records, uint64_t speed);

// The dmidecode program: the first existing non-folder entry of the folders; otherwise the
// error "Unable to find the 'dmidecode' binary".
Result<std::string> FindDmidecode(const std::vector<std::string>& folders = {"/sbin", "/usr/sbin",
                                                                             "/usr/local/sbin"});

}  // namespace ombrix::inventory::hardware
