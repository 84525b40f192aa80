#include "inventory/system/os_info.h"

#include <sys/utsname.h>

#include <optional>

#include "files.h"

namespace ombrix::inventory::system {

std::string OSReleaseValue(std::string_view text, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  std::optional<std::string> value;
  ForEachLine(text, [&](std::string_view line) {
    if (value || line.substr(0, prefix.size()) != prefix) return;
    std::string_view v = line.substr(prefix.size());
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\r')) v.remove_suffix(1);
    value = v;
  });
  return value.value_or("");
}

OSSnapshot ReadOSSnapshot(const std::string& root) {
  OSSnapshot s;
  if (auto text = ReadFile(root + "/etc/os-release", 1024 * 1024); text.ok()) {
    s.DistributionID = OSReleaseValue(text.value(), "ID");
    s.DistributionVersion = OSReleaseValue(text.value(), "VERSION_ID");
  }
  if (auto rel = ReadFile(root + "/proc/sys/kernel/osrelease", 4096); rel.ok())
    s.KernelRelease = Trim(rel.value());
  struct utsname u {};
  if (::uname(&u) == 0) s.Machine = u.machine;
  return s;
}

}  // namespace ombrix::inventory::system
