#include "tasks.h"

#include <cstdio>
#include <exception>
#include <thread>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <fmt/format.h>

#include "log.h"

namespace ombrix {

bool RunGuarded(const std::string& name, const std::function<void()>& fn) {
  std::string what;
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "exceção desconhecida";
  }
  fmt::print(stderr, "tarefa {}: falha: {}\n", name, what);
  LogEntry{.Level = kError, .Msg = fmt::format("Falha na tarefa {}: {}", name, what)}.New();
  return false;
}

bool Go(std::string name, std::function<void()> fn) {
  try {
    std::thread([name, fn = std::move(fn)] { RunGuarded(name, fn); }).detach();
    return true;
  } catch (const std::exception& e) {
    fmt::print(stderr, "tarefa {}: não iniciada: {}\n", name, e.what());
    LogEntry{.Level = kError,
             .Msg = fmt::format("Não foi possível iniciar a tarefa {}: {}", name, e.what())}
        .New();
    return false;
  }
}

void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace ombrix
