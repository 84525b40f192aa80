// Fuzz target of the patch applier. Input: one byte n, n bytes of the old file, the patch.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bspatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t old_len = data[0] < size - 1 ? data[0] : size - 1;
  const std::string_view old(reinterpret_cast<const char*>(data + 1), old_len);
  const std::string_view patch(reinterpret_cast<const char*>(data + 1 + old_len),
                               size - 1 - old_len);
  auto result = ombrix::ApplyPatch(old, patch, 1024 * 1024);
  (void)result.ok();
  return 0;
}
