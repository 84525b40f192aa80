// The web server's answer to the dependency check.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "tools/dependency_check.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  auto answer = dependencies::DecodeCheckAnswer(fuzz::Text(data, size));
  (void)answer.ok();
  return 0;
}
