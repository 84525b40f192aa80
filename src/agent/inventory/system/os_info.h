// The operating-system start-up snapshot: /etc/os-release, the kernel release and
// the machine, read once when the agent starts.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::inventory::system {

struct OSSnapshot {
  std::string DistributionID;
  std::string DistributionVersion;
  std::string KernelRelease;
  std::string Machine;
};

// The value of the line "<key>=" of an os-release text, double quotes removed at both ends;
// empty when absent.
std::string OSReleaseValue(std::string_view text, std::string_view key);

// Reads the snapshot below root ("" for the machine; the machine field always comes from uname).
OSSnapshot ReadOSSnapshot(const std::string& root = "");

}  // namespace ombrix::inventory::system
