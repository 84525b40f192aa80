#include "scoped_env.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ombrix {
namespace {

constexpr const char* kName = "OMBRIX_SCOPED_ENV_TEST";

std::optional<std::string> read() {
  const char* value = std::getenv(kName);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void put(const std::optional<std::string>& value) {
  if (value) {
    setenv(kName, value->c_str(), 1);
  } else {
    unsetenv(kName);
  }
}

// Whatever the environment held (nothing, an empty value, another value, the same one), the
// variable reads as forced while the scope lasts and exactly as before once it ends.
TEST(ScopedEnvTest, ForcesTheValueAndPutsTheEarlierOneBack) {
  const std::optional<std::string> earlier[] = {std::nullopt, "", "always", "disable"};
  for (const auto& before : earlier) {
    SCOPED_TRACE(before.value_or("(unset)"));
    put(before);
    {
      const ScopedEnv forced(kName, "disable");
      EXPECT_EQ(read(), "disable");
    }
    EXPECT_EQ(read(), before);
  }
  unsetenv(kName);
}

}  // namespace
}  // namespace ombrix
