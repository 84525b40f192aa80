// /proc/cpuinfo (and /proc/stat's cpu lines) as the processor section reads them.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "inventory/hardware/cpu.h"

using namespace ombrix;
using namespace ombrix::inventory::hardware;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  const auto text = fuzz::Text(data, size);
  const auto blocks = ParseCpuInfo(text);
  // The + 1 counts a last line that has no newline: "a\nb" holds one newline but two lines.
  const auto lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  fuzz::Check(blocks.size() <= lines, "more blocks than lines");
  // A negative count would become a huge number in the cast to size_t, so it would break this
  // bound too.
  fuzz::Check(static_cast<size_t>(CountLogicalProcessors(text)) <= lines,
              "more processors than lines");
  fuzz::Check(static_cast<size_t>(CountStatCpus(text)) <= lines, "more cpus than lines");
  (void)CountCoresFromCpuInfo(blocks);
  return 0;
}
