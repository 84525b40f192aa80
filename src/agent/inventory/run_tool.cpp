#include "inventory/run_tool.h"

#include <fmt/format.h>

#include "child_process.h"
#include "log.h"

namespace ombrix::inventory {
namespace {

std::string limitText(std::chrono::milliseconds limit) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (s >= 60) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}ms", limit.count());
}

}  // namespace

struct ToolRunner::Ran {
  Result<ExecResult> result;
  Error limitError;  // set when the program was killed for its time
};

ToolRunner::Ran ToolRunner::run(const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit) const {
  const auto start = std::chrono::steady_clock::now();
  Ran ran{Exec(argv, ExecOptions{.timeout = limit}), {}};
  const auto took = std::chrono::steady_clock::now() - start;
  if (observer_) observer_(argv, took);
  if (ran.result.ok() && ran.result->timed_out) {
    ran.limitError = Error::New(
        fmt::format("{} encerrado após o tempo limite de {}", argv.at(0), limitText(limit)));
    LogError("Programa externo do inventário travado: ", ran.limitError);
  }
  return ran;
}

Result<std::string> ToolRunner::RunTool(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds limit) const {
  Ran ran = run(argv, limit);
  if (!ran.result.ok()) return ran.result.error();
  if (!ran.limitError.ok()) return ran.limitError;
  if (!ran.result->Success()) return Error::New(ran.result->StateText());
  return std::move(ran.result->out);
}

Result<std::string> ToolRunner::RunCommandBounded(const std::vector<std::string>& argv,
                                                  std::chrono::milliseconds limit) const {
  Ran ran = run(argv, limit);
  if (!ran.result.ok()) return Error::New(fmt::format("  {}", ran.result.error().Text()));
  const ExecResult& r = ran.result.value();
  if (!ran.limitError.ok())
    return Error::New(fmt::format("{} {} {}", r.out, r.err, ran.limitError.Text()));
  if (!r.Success()) return Error::New(fmt::format("{} {} {}", r.out, r.err, r.StateText()));
  return r.out;
}

}  // namespace ombrix::inventory
