// A udev database entry (/run/udev/data/b<major:minor>), from which a disk's model is taken.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "inventory/hardware/smart.h"

using namespace ombrix;
using namespace ombrix::inventory::hardware;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  const auto text = fuzz::Text(data, size);
  for (const char* key : {"ID_MODEL", "ID_SERIAL", ""}) {
    fuzz::Check(UdevProperty(text, key).size() <= size, "a value longer than the entry");
  }
  return 0;
}
