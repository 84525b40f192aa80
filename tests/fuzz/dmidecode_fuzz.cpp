// dmidecode's text, from which the memory section takes its modules.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "inventory/hardware/memory.h"

using namespace ombrix;
using namespace ombrix::inventory::hardware;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  const auto records = ParseDmidecode(fuzz::Text(data, size));
  const auto modules = RecordsOfType(records, 17);
  fuzz::Check(modules.size() <= records.size(), "more modules than records");
  (void)getMemorySpecs(modules).dump();
  (void)MemoryObject(records, 3200).dump();
  for (const auto& r : modules) {
    for (const auto& [name, value] : r.Fields) (void)MebibyteCount(value);
  }
  return 0;
}
