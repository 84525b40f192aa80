// The person at the equipment: the user of the active session on the main seat, as the login
// manager (systemd-logind) reports it over the system D-Bus, with the user that runs the
// calling program as the fallback. The agent and the tray ask the same way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"
#include "result.h"

namespace sdbus {
class IConnection;
}

namespace ombrix {

// An account of the system's user database.
struct UserAccount {
  std::string Uid;  // decimal text
  std::string Gid;  // primary group, decimal text
  std::string Username;
  std::string Name;  // full name, may be empty
  std::string HomeDir;
};

// The result of GetActiveUser. FromLoginManager tells whether logind named the user; false
// means the lookup fell back to the account running this program, which must never be taken
// for the person at the screen (nothing may be started "as the user" then).
struct ActiveUser {
  UserAccount Account;
  bool FromLoginManager = false;
};

// A private connection to the system bus for the login manager, made for one lookup and closed
// when this value goes. The system bus address is the standard one unless
// DBUS_SYSTEM_BUS_ADDRESS names another.
class LoginConnection {
 public:
  explicit LoginConnection(std::unique_ptr<sdbus::IConnection> connection);
  LoginConnection(LoginConnection&&) noexcept;
  LoginConnection& operator=(LoginConnection&&) noexcept;
  ~LoginConnection();

  // The object path of the active session of "seat0". A seat without an active session is an
  // error like any failed request.
  Result<std::string> ActiveSessionPath();
  // The user id of a session; its Name is read first and must be readable too.
  Result<uint32_t> SessionUser(const std::string& session_path);
  // The X display of a session ("" for a session without one).
  Result<std::string> SessionDisplay(const std::string& session_path);
  // Whether the user has a graphical session (type "x11", "wayland" or "mir", not closing) on
  // the machine. Each request waits at most the given time.
  Result<bool> HasGraphicalSession(uint32_t uid, std::chrono::milliseconds each_request);

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
};

// Opens the login-manager connection. On failure logs "Erro ao estabelecer conexão com o Dbus de
// login: " with the error.
Result<LoginConnection> GetLoginDbusConnection();

// The user of the active session of seat0, else the account that runs this program; an error
// only when even that one cannot be read.
Result<ActiveUser> GetActiveUser();

// Whether the user has a graphical session according to the login manager, on a private
// connection of its own, each request bounded; logs nothing (callers decide).
Result<bool> UserHasGraphicalSession(uid_t uid);

// An account by its user id; none when the user database does not know it.
std::optional<UserAccount> LookupUserId(uid_t uid);

// The credentials of an account: its ids, and its supplementary groups from the group database
// (as a login gives them; never a group of the calling program).
Result<Credentials> CredentialsOf(const UserAccount& user);

}  // namespace ombrix
