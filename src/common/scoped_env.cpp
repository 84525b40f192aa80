#include "scoped_env.h"

#include <cstdlib>
#include <utility>

namespace ombrix {
namespace {

std::optional<std::string> current(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::string& value)
    : name_(std::move(name)), earlier_(current(name_)) {
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (earlier_) {
    setenv(name_.c_str(), earlier_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace ombrix
