// Mounted file systems for the "disk" section.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"
#include "result.h"

namespace ombrix::inventory::hardware {

struct Mount {
  std::string Device;
  std::string MountPoint;
  std::string FSType;
};

// The file system types of /proc/filesystems that are not marked "nodev", plus "zfs".
std::set<std::string> ParseFilesystems(std::string_view text);

// The entries of /proc/<pid>/mountinfo (octal escapes such as \040 decoded).
std::vector<Mount> ParseMountinfo(std::string_view text);
// The entries of /proc/<pid>/mounts (the older table).
std::vector<Mount> ParseMounts(std::string_view text);

// The mounts worth listing: a physical type (from /proc/filesystems), a device other than
// "none", and none of squashfs, cd9660, iso9660, nullfs, tmpfs.
std::vector<Mount> FilterMounts(const std::vector<Mount>& mounts,
                                const std::set<std::string>& physical);

// "use" with two decimals: used / (used + available) * 100, "0.00" when both are 0.
std::string UsePercent(uint64_t used, uint64_t available);

// The mount table of the machine below root, filtered as above.
Result<std::vector<Mount>> ReadMounts(const std::string& root = "");

// The "disk" object: one member per mount point (statvfs of each; an unreadable one is left
// out; a later entry of the same mount point wins).
Json DiskObject(const std::vector<Mount>& mounts);

}  // namespace ombrix::inventory::hardware
