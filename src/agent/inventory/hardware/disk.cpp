#include "inventory/hardware/disk.h"

#include <sys/statvfs.h>

#include <sstream>

#include <fmt/format.h>

#include "files.h"

namespace ombrix::inventory::hardware {
namespace {

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

std::string unescape(std::string_view s) {
  std::string out;
  const auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::set<std::string> ParseFilesystems(std::string_view text) {
  std::set<std::string> out{"zfs"};
  ForEachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() == 1) out.insert(f[0]);  // "nodev<TAB>name" has two fields
  });
  return out;
}

std::vector<Mount> ParseMountinfo(std::string_view text) {
  std::vector<Mount> out;
  ForEachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    // id parent major:minor root mountpoint options [optional...] - type source superoptions
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 2 >= f.size()) return;
    out.push_back(Mount{
        .Device = unescape(f[dash + 2]), .MountPoint = unescape(f[4]), .FSType = f[dash + 1]});
  });
  return out;
}

std::vector<Mount> ParseMounts(std::string_view text) {
  std::vector<Mount> out;
  ForEachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 3) return;
    out.push_back(Mount{.Device = unescape(f[0]), .MountPoint = unescape(f[1]), .FSType = f[2]});
  });
  return out;
}

std::vector<Mount> FilterMounts(const std::vector<Mount>& mounts,
                                const std::set<std::string>& physical) {
  static const std::set<std::string> skipped{"squashfs", "cd9660", "iso9660", "nullfs", "tmpfs"};
  std::vector<Mount> out;
  for (const auto& m : mounts) {
    if (!physical.contains(m.FSType) || m.Device == "none" || skipped.contains(m.FSType)) continue;
    out.push_back(m);
  }
  return out;
}

std::string UsePercent(uint64_t used, uint64_t available) {
  const double total = static_cast<double>(used) + static_cast<double>(available);
  return fmt::format("{:.2f}", total == 0 ? 0.0 : static_cast<double>(used) / total * 100.0);
}

Result<std::vector<Mount>> ReadMounts(const std::string& root) {
  auto fs = ReadFile(root + "/proc/filesystems");
  if (!fs.ok()) return fs.error();
  std::vector<Mount> all;
  if (auto info = ReadFile(root + "/proc/1/mountinfo"); info.ok()) {
    all = ParseMountinfo(info.value());
  } else if (auto mounts = ReadFile(root + "/proc/1/mounts"); mounts.ok()) {
    all = ParseMounts(mounts.value());
  } else {
    return mounts.error();
  }
  return FilterMounts(all, ParseFilesystems(fs.value()));
}

Json DiskObject(const std::vector<Mount>& mounts) {
  Json out = Json::object();
  for (const auto& m : mounts) {
    struct statvfs st {};
    if (::statvfs(m.MountPoint.c_str(), &st) != 0) continue;
    const uint64_t bs = st.f_frsize ? st.f_frsize : st.f_bsize;
    const uint64_t used = (static_cast<uint64_t>(st.f_blocks) - st.f_bfree) * bs;
    const uint64_t avail = static_cast<uint64_t>(st.f_bavail) * bs;
    out[m.MountPoint] = Json{{"filesystem", m.FSType},
                             {"name", m.MountPoint},
                             {"size", static_cast<uint64_t>(st.f_blocks) * bs},
                             {"use", UsePercent(used, avail)}};
  }
  return out;
}

}  // namespace ombrix::inventory::hardware
