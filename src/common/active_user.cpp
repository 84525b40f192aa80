#include "active_user.h"
#include "active_seat.h"

#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "log.h"

namespace ombrix {
namespace {

constexpr const char kLoginService[] = "org.freedesktop.login1";
constexpr const char kLoginPath[] = "/org/freedesktop/login1";
constexpr const char kManagerInterface[] = "org.freedesktop.login1.Manager";
constexpr const char kSeatInterface[] = "org.freedesktop.login1.Seat";
constexpr const char kSessionInterface[] = "org.freedesktop.login1.Session";

Error busError(const std::exception& e) {
  return Error::New(e.what());
}

// The default bound of a request, as the bus library has it.
constexpr std::chrono::milliseconds kBusDefaultTimeout{25000};

// Reads one property, each request bounded, and insists on its type: logind's answers are
// outside input.
template <class T>
Result<T> property(sdbus::IConnection& connection, const std::string& path, const char* interface,
                   const char* name, std::chrono::milliseconds timeout = kBusDefaultTimeout) {
  try {
    auto proxy = sdbus::createProxy(connection, kLoginService, path);
    sdbus::Variant value;
    proxy->callMethod("Get")
        .onInterface("org.freedesktop.DBus.Properties")
        .withTimeout(timeout)
        .withArguments(interface, name)
        .storeResultsTo(value);
    if (!value.containsValueOfType<T>()) {
      return Error::New(fmt::format("{}.{} de {}: tipo inesperado {}", interface, name, path,
                                    value.peekValueType()));
    }
    return value.get<T>();
  } catch (const std::exception& e) {
    return busError(e);
  }
}

UserAccount accountOf(const passwd& pw) {
  std::string full = pw.pw_gecos ? pw.pw_gecos : "";
  // The full name is the first field of the comment; the rest are office and phone numbers.
  if (const auto comma = full.find(','); comma != std::string::npos) full.resize(comma);
  return UserAccount{.Uid = std::to_string(pw.pw_uid),
                     .Gid = std::to_string(pw.pw_gid),
                     .Username = pw.pw_name ? pw.pw_name : "",
                     .Name = std::move(full),
                     .HomeDir = pw.pw_dir ? pw.pw_dir : ""};
}

// The account of uid, or the reason there is none.
Result<UserAccount> lookup(uid_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  while (true) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return ErrnoError(fmt::format("user: lookup userid {}", uid), rc);
    if (!found) return Error::New(fmt::format("id de usuário {} desconhecido", uid));
    return accountOf(pw);
  }
}

template <class T>
Result<T> parseId(const std::string& text, const char* what) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Error::New(fmt::format("{} inválido: {:?}", what, text));
  }
  return value;
}

}  // namespace

LoginConnection::LoginConnection(std::unique_ptr<sdbus::IConnection> connection)
    : connection_(std::move(connection)) {}
LoginConnection::LoginConnection(LoginConnection&&) noexcept = default;
LoginConnection& LoginConnection::operator=(LoginConnection&&) noexcept = default;
LoginConnection::~LoginConnection() = default;

namespace {

// The object path of seat0's active session, each request bounded.
// What ActiveSessionPath says when nobody is logged in at the seat.
constexpr const char kNoActiveSession[] = "nenhuma sessão ativa no seat0";

Result<std::string> activeSessionPath(sdbus::IConnection& connection,
                                      std::chrono::milliseconds each_request) {
  std::string seat;
  try {
    auto manager = sdbus::createProxy(connection, kLoginService, kLoginPath);
    sdbus::ObjectPath path;
    manager->callMethod("GetSeat")
        .onInterface(kManagerInterface)
        .withTimeout(each_request)
        .withArguments("seat0")
        .storeResultsTo(path);
    seat = path;
  } catch (const std::exception& e) {
    return busError(e);
  }
  auto active = property<sdbus::Struct<std::string, sdbus::ObjectPath>>(
      connection, seat, kSeatInterface, "ActiveSession", each_request);
  if (!active.ok()) return active.error();
  const std::string& path = std::get<1>(*active);
  // logind names "no session" with an empty id and the root path.
  if (path.empty() || path == "/") return Error::New(kNoActiveSession);
  return path;
}

// The user id of a session; its Name is read first and must be readable too.
Result<uint32_t> sessionUser(sdbus::IConnection& connection, const std::string& session_path,
                             std::chrono::milliseconds each_request) {
  if (auto name =
          property<std::string>(connection, session_path, kSessionInterface, "Name", each_request);
      !name.ok()) {
    return name.error();
  }
  auto user = property<sdbus::Struct<uint32_t, sdbus::ObjectPath>>(
      connection, session_path, kSessionInterface, "User", each_request);
  if (!user.ok()) return user.error();
  return std::get<0>(*user);
}

}  // namespace

Result<std::string> LoginConnection::ActiveSessionPath() {
  return activeSessionPath(*connection_, kBusDefaultTimeout);
}

Result<uint32_t> LoginConnection::SessionUser(const std::string& session_path) {
  return sessionUser(*connection_, session_path, kBusDefaultTimeout);
}

Result<std::string> LoginConnection::SessionDisplay(const std::string& session_path) {
  return property<std::string>(*connection_, session_path, kSessionInterface, "Display");
}

Result<bool> LoginConnection::HasGraphicalSession(uint32_t uid,
                                                  std::chrono::milliseconds each_request) {
  using SessionRow =
      sdbus::Struct<std::string, uint32_t, std::string, std::string, sdbus::ObjectPath>;
  std::vector<SessionRow> sessions;
  try {
    auto manager = sdbus::createProxy(*connection_, kLoginService, kLoginPath);
    manager->callMethod("ListSessions")
        .onInterface(kManagerInterface)
        .withTimeout(each_request)
        .storeResultsTo(sessions);
  } catch (const std::exception& e) {
    return busError(e);
  }
  // Read with a bound: this runs while a peer of the tray channel waits to be let in.
  auto text = [&](const std::string& path, const char* name) {
    return property<std::string>(*connection_, path, kSessionInterface, name, each_request);
  };
  for (const auto& row : sessions) {
    if (std::get<1>(row) != uid) continue;
    const std::string path = std::get<4>(row);
    auto type = text(path, "Type");
    if (!type.ok()) continue;  // a session that ended meanwhile
    if (*type != "x11" && *type != "wayland" && *type != "mir") continue;
    auto state = text(path, "State");
    if (state.ok() && *state != "closing") return true;
  }
  return false;
}

Result<uid_t> ActiveSeatUser(std::chrono::milliseconds each_request) {
  try {
    auto connection = sdbus::createSystemBusConnection();
    auto session = activeSessionPath(*connection, each_request);
    if (!session.ok()) return session.error();
    // The login screen runs in a session of its own; its account is nobody's desktop.
    auto kind =
        property<std::string>(*connection, *session, kSessionInterface, "Class", each_request);
    if (!kind.ok()) return kind.error();
    if (*kind == "greeter") return Error::New("a sessão ativa do seat0 é a tela de login");
    auto uid = sessionUser(*connection, *session, each_request);
    if (!uid.ok()) return uid.error();
    return static_cast<uid_t>(*uid);
  } catch (const std::exception& e) {
    return busError(e);
  }
}

Result<std::string> ActiveSeatSessionType(std::chrono::milliseconds each_request) {
  try {
    auto connection = sdbus::createSystemBusConnection();
    auto session = activeSessionPath(*connection, each_request);
    if (!session.ok()) return session.error();
    return property<std::string>(*connection, *session, kSessionInterface, "Type", each_request);
  } catch (const std::exception& e) {
    return busError(e);
  }
}

struct ActiveSessionWatch::State {
  std::unique_ptr<sdbus::IConnection> connection;
  sdbus::Slot seatChanges;
  sdbus::Slot loginManagerStarts;
  std::thread thread;
};

ActiveSessionWatch::ActiveSessionWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

ActiveSessionWatch::~ActiveSessionWatch() {
  Stop();
}

Result<std::unique_ptr<ActiveSessionWatch>> ActiveSessionWatch::Start(
    std::function<void()> changed) {
  auto state = std::make_unique<State>();
  try {
    state->connection = sdbus::createSystemBusConnection();
    // logind's seat0 has this path; asking for it would start logind on a bus that activates
    // it, which the watch of its start below covers anyway.
    const std::string seat = std::string(kLoginPath) + "/seat/seat0";
    // Only the two signals asked for reach this connection, so an idle machine never wakes it.
    state->seatChanges = state->connection->addMatch(
        fmt::format("type='signal',sender='{}',path='{}',interface='org.freedesktop.DBus."
                    "Properties',member='PropertiesChanged',arg0='{}'",
                    kLoginService, seat, kSeatInterface),
        [changed](sdbus::Message& msg) {
          std::string interface;
          std::map<std::string, sdbus::Variant> values;
          std::vector<std::string> invalidated;
          try {
            msg >> interface >> values >> invalidated;
          } catch (const std::exception&) {
            return;
          }
          if (values.count("ActiveSession") != 0 ||
              std::find(invalidated.begin(), invalidated.end(), "ActiveSession") !=
                  invalidated.end()) {
            changed();
          }
        });
    state->loginManagerStarts = state->connection->addMatch(
        fmt::format("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}'",
                    kLoginService),
        [changed](sdbus::Message& msg) {
          std::string name, old_owner, new_owner;
          try {
            msg >> name >> old_owner >> new_owner;
          } catch (const std::exception&) {
            return;
          }
          if (!new_owner.empty()) changed();
        });
  } catch (const std::exception& e) {
    return busError(e);
  }
  sdbus::IConnection* connection = state->connection.get();
  state->thread = std::thread([connection] {
    try {
      connection->enterEventLoop();
    } catch (const std::exception& e) {
      LogWarning("A sessão ativa deixou de ser acompanhada: ", busError(e));
    }
  });
  ::pthread_setname_np(state->thread.native_handle(), "ombrix-seat");
  return std::unique_ptr<ActiveSessionWatch>(new ActiveSessionWatch(std::move(state)));
}

void ActiveSessionWatch::Stop() {
  if (!state_ || !state_->thread.joinable()) return;
  state_->connection->leaveEventLoop();
  state_->thread.join();
  state_->seatChanges.reset();
  state_->loginManagerStarts.reset();
}

Result<bool> UserHasGraphicalSession(uid_t uid) {
  try {
    LoginConnection connection(sdbus::createSystemBusConnection());
    return connection.HasGraphicalSession(static_cast<uint32_t>(uid), std::chrono::seconds(1));
  } catch (const std::exception& e) {
    return busError(e);
  }
}

Result<LoginConnection> GetLoginDbusConnection() {
  try {
    // A connection of its own (never the shared default one), closed with the lookup.
    return LoginConnection(sdbus::createSystemBusConnection());
  } catch (const std::exception& e) {
    Error err = busError(e);
    LogError("Erro ao estabelecer conexão com o Dbus de login: ", err);
    return err;
  }
}

std::optional<UserAccount> LookupUserId(uid_t uid) {
  auto account = lookup(uid);
  if (!account.ok()) return std::nullopt;
  return std::move(account.value());
}

Result<ActiveUser> GetActiveUser() {
  LogDebug("Buscando usuário com sessão ativa");
  std::optional<UserAccount> found;
  Error failed;
  {
    auto connection = GetLoginDbusConnection();
    if (!connection.ok()) {
      failed = connection.error();
    } else {
      auto session = connection->ActiveSessionPath();
      auto uid =
          session.ok() ? connection->SessionUser(*session) : Result<uint32_t>(session.error());
      if (uid.ok()) {
        found = LookupUserId(static_cast<uid_t>(*uid));
      } else {
        failed = uid.error();
      }
    }
  }
  // Nobody at the seat is the normal state of a server, not a failure: the fallback below is
  // what it calls for, and an ERROR line at every lookup would hide the real ones.
  if (!failed.ok() && failed.Text() == kNoActiveSession) {
    LogDebug(std::string("Nenhum usuário com sessão ativa: ") + kNoActiveSession);
  } else if (!failed.ok()) {
    LogError("Erro ao buscar usuário com sessão ativa: ", failed);
  }
  if (found) return ActiveUser{.Account = std::move(*found), .FromLoginManager = true};

  LogDebug(
      "Não foi possível obter o usuário com sessão ativa, tentando obter informações do "
      "usuário que "
      "está executando o Agente");
  auto self = lookup(::getuid());
  if (!self.ok()) {
    LogError("Erro ao buscar informações do usuário que está executando o agente", self.error());
    return self.error();
  }
  return ActiveUser{.Account = std::move(self.value()), .FromLoginManager = false};
}

Result<Credentials> CredentialsOf(const UserAccount& user) {
  auto uid = parseId<uid_t>(user.Uid, "id de usuário");
  if (!uid.ok()) return uid.error();
  auto gid = parseId<gid_t>(user.Gid, "id de grupo");
  if (!gid.ok()) return gid.error();
  Credentials c{.uid = *uid, .gid = *gid};
  // The user's own groups, as a login would give them, and never any group of the agent's.
  int count = 32;
  while (true) {
    c.groups.resize(static_cast<size_t>(count));
    const int prev = count;
    if (::getgrouplist(user.Username.c_str(), c.gid, c.groups.data(), &count) >= 0) break;
    if (count <= prev) count = prev * 2;
  }
  c.groups.resize(static_cast<size_t>(count));
  return c;
}

}  // namespace ombrix
