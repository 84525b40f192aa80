// dmidecode's text, from which the memory section takes its modules.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "inventory/hardware/memory.h"
#include "json_text.h"

using namespace ombrix;
using namespace ombrix::inventory::hardware;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  const auto records = ParseDmidecode(fuzz::Text(data, size));
  const auto modules = RecordsOfType(records, 17);
  fuzz::Check(modules.size() <= records.size(), "more modules than records");
  // Written as the inventory writes its sections.
  (void)EncodeCompact(getMemorySpecs(modules));
  (void)EncodeCompact(MemoryObject(records, 3200));
  for (const auto& r : modules) {
    for (const auto& [name, value] : r.Fields) (void)MebibyteCount(value);
  }
  return 0;
}
