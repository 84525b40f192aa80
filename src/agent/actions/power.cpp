#include "actions/power.h"

#include <fmt/format.h>

#include "log.h"

namespace ombrix {
namespace {

Error startShutdown(const char* notice, const char* flag, const char* failure) {
  LogNotice(notice);
  Error err;
  if (const auto path = FindProgram("shutdown"); path.ok()) {
    // Not waited for: the child handle reaps it whenever it ends.
    auto child = ChildProcess::Start(path.value(), {"shutdown", flag, "now"});
    if (!child.ok()) err = child.error();
  } else {
    err = path.error();
  }
  if (!err.ok()) LogError(failure, err);
  return err;
}

}  // namespace

Error Reboot() {
  return startShutdown("Reiniciando o equipamento", "-r",
                       "Erro ao tentar reiniciar o equipamento: ");
}

Error Shutdown() {
  return startShutdown("Desligando o equipamento", "-h", "Erro ao tentar desligar o equipamento: ");
}

Result<std::string> RunCommand(const std::string& program, const std::vector<std::string>& args,
                               const UserAccount* user) {
  ChildProcess::Options options;
  if (user) {
    auto credentials = CredentialsOf(*user);
    if (!credentials.ok()) return credentials.error();
    LogDebug(fmt::format("Vou rodar o comando {} com o uid {} e gid {} do usuário {}", program,
                         credentials->uid, credentials->gid, user->Username));
    options.credentials = std::move(credentials.value());
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // The error carries what the program printed, then why it failed.
  auto failed = [](const std::string& out, const std::string& err, const std::string& why) {
    return Error::New(fmt::format("{} {} {}", out, err, why));
  };
  const auto path = FindProgram(program);
  if (!path.ok()) return failed("", "", path.error().Text());
  auto child = ChildProcess::Start(path.value(), argv, options);
  if (!child.ok()) return failed("", "", child.error().Text());
  child->Wait();
  ExecResult r = child->Snapshot();
  if (!r.Success()) return failed(r.out, r.err, r.StateText());
  return std::move(r.out);
}

}  // namespace ombrix
