// The SMBIOS structure table (/sys/firmware/dmi/tables/DMI), from which the memory speed is taken.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "inventory/hardware/snapshot.h"

using namespace ombrix;
using namespace ombrix::inventory::hardware;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  // The speed is a 16- or 32-bit field of a structure.
  fuzz::Check(SMBIOSMemorySpeed(fuzz::Text(data, size)) <= UINT32_MAX,
              "a speed wider than its field");
  return 0;
}
