#include "tools/package_command.h"

#include <string_view>

#include <fmt/format.h>

#include "child_process.h"
#include "inventory/run_tool.h"

extern char** environ;

namespace ombrix {
namespace {

// No question may wait for an answer that never comes.
std::vector<std::string> packageEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).substr(0, 16) != "DEBIAN_FRONTEND=") env.emplace_back(*e);
  }
  env.emplace_back("DEBIAN_FRONTEND=noninteractive");
  return env;
}

}  // namespace

Error RunPackageCommand(const std::vector<std::string>& argv) {
  auto run = Exec(argv, ExecOptions{.timeout = inventory::kToolTimeLimit,
                                    .max_output = 1024 * 1024,
                                    .env = packageEnvironment()});
  if (!run.ok()) return Error::New(fmt::format(" {}", run.error().Text()));
  if (run->timed_out) {
    return Error::New(fmt::format("{} {} encerrado após o tempo limite", run->err, argv.at(0)));
  }
  if (!run->Success()) return Error::New(fmt::format("{} {}", run->err, run->StateText()));
  return Error();
}

}  // namespace ombrix
