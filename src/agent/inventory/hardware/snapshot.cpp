#include "inventory/hardware/snapshot.h"

#include "files.h"

namespace ombrix::inventory::hardware {
namespace {

uint16_t word(std::string_view t, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(t[at]) |
                               (static_cast<unsigned char>(t[at + 1]) << 8));
}

std::string readTrimmed(const std::string& path) {
  auto r = ReadFile(path, 64 * 1024);
  return r.ok() ? Trim(r.value()) : std::string();
}

}  // namespace

uint64_t SMBIOSMemorySpeed(std::string_view t) {
  size_t at = 0;
  // Each structure: type, length, handle, the formatted area of `length` bytes, then its
  // strings, each ended by NUL, the set ended by one more NUL.
  while (at + 4 <= t.size()) {
    const auto type = static_cast<unsigned char>(t[at]);
    const size_t length = static_cast<unsigned char>(t[at + 1]);
    if (length < 4 || at + length > t.size()) return 0;
    if (type == 17 && length >= 23) {
      const uint16_t size = word(t, at + 0x0C);
      const uint16_t speed = word(t, at + 0x15);
      if (size != 0 && size != 0xFFFF && (size & 0x8000) == 0 && speed != 0) return speed;
    }
    if (type == 127) return 0;
    size_t s = at + length;
    // The end of the string set: two NULs in a row (an empty set is just the two).
    while (s + 1 < t.size() && !(t[s] == '\0' && t[s + 1] == '\0')) ++s;
    if (s + 1 >= t.size()) return 0;
    at = s + 2;
  }
  return 0;
}

Snapshot ReadSnapshot(const std::string& root) {
  const std::string id = root + "/sys/class/dmi/id/";
  Snapshot s;
  s.SysVendor = readTrimmed(id + "sys_vendor");
  s.ProductName = readTrimmed(id + "product_name");
  s.ProductSerial = readTrimmed(id + "product_serial");
  s.BoardVendor = readTrimmed(id + "board_vendor");
  s.BoardName = readTrimmed(id + "board_name");
  s.BIOSVersion = readTrimmed(id + "bios_version");
  if (auto table = ReadFile(root + "/sys/firmware/dmi/tables/DMI", 16 * 1024 * 1024); table.ok()) {
    s.MemorySpeed = SMBIOSMemorySpeed(table.value());
  }
  return s;
}

}  // namespace ombrix::inventory::hardware
