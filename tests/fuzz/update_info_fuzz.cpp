// The update information document of a self-update channel.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "selfupdate.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  auto info = update::DecodeInfo(fuzz::Text(data, size));
  if (!info.ok()) return 0;
  const bool newer = update::VersionNewer(info->Version, "2.0.7");
  const bool older = update::VersionNewer("2.0.7", info->Version);
  fuzz::Check(!(newer && older), "a version is both newer and older");
  fuzz::Check(!update::VersionNewer(info->Version, info->Version),
              "a version is newer than itself");
  return 0;
}
