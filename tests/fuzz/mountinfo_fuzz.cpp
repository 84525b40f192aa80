// The mount tables (/proc/<pid>/mountinfo and the older mounts) and /proc/filesystems, as the disk
// section reads and filters them.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "inventory/hardware/disk.h"

using namespace ombrix;
using namespace ombrix::inventory::hardware;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  const auto text = fuzz::Text(data, size);
  const auto physical = ParseFilesystems(text);
  const auto mountinfo = ParseMountinfo(text);
  const auto mounts = ParseMounts(text);
  fuzz::Check(FilterMounts(mountinfo, physical).size() <= mountinfo.size(), "filter adds mounts");
  fuzz::Check(FilterMounts(mounts, physical).size() <= mounts.size(), "filter adds mounts");
  return 0;
}
