// The chat application's update information.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "tools/chat.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  auto info = chat::DecodeUpdateInfo(fuzz::Text(data, size));
  // The decoded value may be read only after ok(); taking the URL's size makes the run touch a
  // nested field.
  if (info.ok()) (void)info->Platforms.LinuxX86_64.URL.size();
  return 0;
}
