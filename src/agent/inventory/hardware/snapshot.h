// The hardware start-up snapshot: the machine's identity from /sys/class/dmi/id and
// the memory speed from the SMBIOS table, read once when the agent starts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::inventory::hardware {

struct Snapshot {
  std::string SysVendor;
  std::string ProductName;
  std::string ProductSerial;
  std::string BoardVendor;
  std::string BoardName;
  std::string BIOSVersion;
  uint64_t MemorySpeed = 0;  // MT/s, as the SMBIOS table gives it
};

// The Speed word (offset 0x15) of the first type-17 structure with a module (size word neither
// 0 nor 0xFFFF, bit 15 clear), a length of at least 23 and a speed other than 0; 0 when none.
// A truncated or malformed table gives what was found before the damage.
uint64_t SMBIOSMemorySpeed(std::string_view table);

// Reads the snapshot below a root ("" for the machine itself).
Snapshot ReadSnapshot(const std::string& root = "");

}  // namespace ombrix::inventory::hardware
