#include "actions/run_as_user.h"

#include <fmt/format.h>

#include "actions/desktop_user.h"
#include "active_user.h"

extern char** environ;

namespace ombrix {

std::vector<std::string> UserEnvironment(char** env, const std::string& display) {
  std::vector<std::string> out;
  for (char** e = env; e && *e; ++e) {
    // One DISPLAY only, so every reader of the environment sees the user's.
    if (std::string_view(*e).substr(0, 8) != "DISPLAY=") out.emplace_back(*e);
  }
  out.push_back("DISPLAY=" + display);
  return out;
}

Result<DesktopUser> DesktopUserForPrograms() {
  auto user = GetActiveUser();
  if (!user.ok()) return user.error();
  if (!user->FromLoginManager) return Error::New("nenhum usuário ativo no seat0");
  auto credentials = CredentialsOf(user->Account);
  if (!credentials.ok()) return credentials.error();
  if (credentials->uid == 0) return Error::New("o usuário do seat0 é root");
  return DesktopUser{.Account = std::move(user->Account), .Creds = std::move(*credentials)};
}

Result<UserProgram> CmdAsUser(const std::string& path, const std::vector<std::string>& args) {
  auto user = DesktopUserForPrograms();
  if (!user.ok()) {
    return Error::New(fmt::format("{}; {} não foi iniciado", user.error().Text(), path));
  }
  UserProgram program{.Path = path};
  program.Argv.push_back(path);
  program.Argv.insert(program.Argv.end(), args.begin(), args.end());
  program.Options.credentials = std::move(user->Creds);
  program.Options.env = UserEnvironment(environ, GetActiveDisplay());
  return program;
}

}  // namespace ombrix
