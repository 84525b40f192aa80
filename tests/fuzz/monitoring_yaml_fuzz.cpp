// The monitoring collector's configuration as the web server sends it (YAML), and the text the
// agent writes from it: that text must read back as a mapping.
#include <cstddef>
#include <cstdint>
#include <string>

#include <yaml-cpp/yaml.h>

#include "fuzz_support.h"
#include "tools/monitoring.h"

using namespace ombrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  auto text = monitoring::ConfigText(fuzz::Text(data, size));
  if (!text.ok()) return 0;
  bool map = false;
  try {
    map = YAML::Load(text.value()).IsMap();
  } catch (const YAML::Exception&) {
  }
  fuzz::Check(map, "the written configuration does not read back as a mapping");
  return 0;
}
