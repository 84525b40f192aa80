// The output of "smartctl -H", whose verdict the smart section reports.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "inventory/hardware/smart.h"

using namespace ombrix;
using namespace ombrix::inventory::hardware;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  const auto status = ParseSmartStatus(fuzz::Text(data, size));
  fuzz::Check(status.size() <= size, "a verdict longer than the output");
  return 0;
}
