// The remote-access tools' outside texts: the Splashtop streamer's XML property list and the
// version line of "x11vnc --version".
#include <cstddef>
#include <cstdint>

#include "files.h"
#include "fuzz_support.h"
#include "inventory/system/ra_tools.h"

using namespace ombrix;
using namespace ombrix::inventory::system;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  const auto text = fuzz::Text(data, size);
  const auto info = ParseSplashtopPlist(text);
  (void)info.STP.UUIDString.size();
  fuzz::Check(FilterVersion(text).size() <= size, "a version longer than its text");
  return 0;
}
