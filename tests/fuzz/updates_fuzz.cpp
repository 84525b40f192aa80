// The package managers' lists of pending updates: "apt list --upgradable" and yum's.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "inventory/system/updates.h"

using namespace ombrix;
using namespace ombrix::inventory::system;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  const auto text = fuzz::Text(data, size);
  const auto apt = CountAptLines(text);
  fuzz::Check(apt.Patch + apt.Security <= size + 1, "more apt lines than the output holds");
  fuzz::Check(CountNewlines(text) <= size, "more yum lines than the output holds");
  return 0;
}
