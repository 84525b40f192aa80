#include "actions/run_as_user.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "actions/desktop_user.h"
#include "actions/process_list.h"
#include "active_user.h"
#include "files.h"

extern char** environ;

namespace ombrix {

std::vector<std::string> UserEnvironment(char** env, const UserSession& session) {
  const auto replaced = [&session](std::string_view entry) {
    // One entry of each only, so every reader of the environment sees the user's.
    return entry.starts_with("DISPLAY=") || (!session.Home.empty() && entry.starts_with("HOME=")) ||
           (!session.XAuthority.empty() && entry.starts_with("XAUTHORITY="));
  };
  std::vector<std::string> out;
  for (char** e = env; e && *e; ++e) {
    if (!replaced(*e)) out.emplace_back(*e);
  }
  out.push_back("DISPLAY=" + session.Display);
  if (!session.Home.empty()) out.push_back("HOME=" + session.Home);
  if (!session.XAuthority.empty()) out.push_back("XAUTHORITY=" + session.XAuthority);
  return out;
}

namespace {

// Whether path is a regular file of uid's, without following a link.
bool ownedFile(const std::string& path, uid_t uid) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid;
}

// The value of name in a NUL-separated environment block, if it is there.
std::optional<std::string_view> envValue(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    const size_t end = block.find('\0');
    const std::string_view entry = block.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string XAuthorityOf(uid_t uid, const std::string& home, const std::string& display,
                         const std::string& proc) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc, ec)) {
    if (!ProcessId(entry.path().filename().c_str())) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    auto environ_block = ReadFile(entry.path() / "environ", 256 * 1024);
    if (!environ_block.ok()) continue;  // gone, or not ours to read
    const auto on = envValue(environ_block.value(), "DISPLAY");
    const auto cookie = envValue(environ_block.value(), "XAUTHORITY");
    // ":0" and ":0.0" name the same display.
    const bool same =
        on && (*on == display || (on->starts_with(display) && (*on)[display.size()] == '.'));
    if (same && cookie && ownedFile(std::string(*cookie), uid)) {
      return std::string(*cookie);
    }
  }
  if (!home.empty() && ownedFile(home + "/.Xauthority", uid)) return home + "/.Xauthority";
  return "";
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

UserSession SessionOf(const DesktopUser& user, const std::string& display) {
  return UserSession{.Display = display,
                     .Home = user.Account.HomeDir,
                     .XAuthority = XAuthorityOf(user.Creds.uid, user.Account.HomeDir, display)};
}

Result<UserProgram> CmdAsUser(const std::string& path, const std::vector<std::string>& args) {
  auto user = DesktopUserForPrograms();
  if (!user.ok()) {
    return Error::New(fmt::format("{}; {} não foi iniciado", user.error().Text(), path));
  }
  UserProgram program{.Path = path};
  program.Argv.push_back(path);
  program.Argv.insert(program.Argv.end(), args.begin(), args.end());
  program.Options.env = UserEnvironment(environ, SessionOf(*user, GetActiveDisplay()));
  program.Options.credentials = std::move(user->Creds);
  return program;
}

}  // namespace ombrix
