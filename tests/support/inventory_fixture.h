// Reads a captured or written output of an outside tool from tests/fixtures/inventory.
#pragma once

#include <string>

#include "files.h"

namespace ombrix::testing {

inline std::string Fixture(const std::string& name) {
  auto r = ReadFile(std::string(OMBRIX_TESTS_DIR) + "/fixtures/inventory/" + name);
  return r.ok() ? r.value() : std::string("<missing fixture " + name + ">");
}

inline std::string FixturePath(const std::string& name) {
  return std::string(OMBRIX_TESTS_DIR) + "/fixtures/inventory/" + name;
}

}  // namespace ombrix::testing
