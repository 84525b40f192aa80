// /etc/os-release, from which the system section takes the distribution.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "inventory/system/os_info.h"

using namespace ombrix;
using namespace ombrix::inventory::system;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  const auto text = fuzz::Text(data, size);
  // The empty key covers lines with nothing before the equals sign; for every key, stripping
  // quotes or escapes may shorten a value but must not lengthen it.
  for (const char* key : {"ID", "VERSION_ID", "NAME", ""}) {
    fuzz::Check(OSReleaseValue(text, key).size() <= size, "a value longer than the file");
  }
  return 0;
}
