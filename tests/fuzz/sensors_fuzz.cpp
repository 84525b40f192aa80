// The output of "sensors", from which the processor's temperature is taken.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "inventory/hardware/cpu.h"

using namespace ombrix;
using namespace ombrix::inventory::hardware;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  const auto chips = ParseSensors(fuzz::Text(data, size));
  (void)TemperatureFromSensors(chips);
  return 0;
}
