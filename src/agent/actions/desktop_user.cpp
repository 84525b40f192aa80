#include "actions/desktop_user.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "active_user.h"
#include "child_process.h"
#include "files.h"
#include "log.h"
#include "server.h"
#include "unique_resource.h"
#include "web_api.h"

namespace ombrix {
namespace {

constexpr const char kDefaultDisplay[] = ":0";
// Lines of the login records longer than this end the search, as the reader cannot hold them.
constexpr size_t kMaxLine = size_t{64} * 1024;
// "last" reads the login records in a moment; one that hangs must not hold the command's task.
constexpr std::chrono::seconds kLoginRecordsLimit{3};

// The display of the person's session in the login records: the first line of "last" for the
// active user that names one.
std::optional<std::string> displayFromLoginRecords() {
  auto user = GetActiveUser();
  if (!user.ok()) return std::nullopt;
  // What "last" printed is read even when it ends with a failure.
  auto run = Exec({"last", "--time-format", "notime", "-ap", "now", user->Account.Username},
                  {.timeout = kLoginRecordsLimit, .max_output = 4 * 1024 * 1024});
  if (!run.ok()) return std::nullopt;
  std::string_view rest = run->out;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    if (end >= kMaxLine) break;
    if (auto display = FindDisplay(rest.substr(0, end))) return display;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FindDisplay(std::string_view text) {
  for (size_t i = text.find(':'); i != std::string_view::npos; i = text.find(':', i + 1)) {
    size_t end = i + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > i + 1) return std::string(text.substr(i, end - i));
  }
  return std::nullopt;
}

std::string GetActiveDisplay() {
  LogDebug("Buscando display da sessão ativa");
  std::string display;
  bool search_records = false;
  bool decided = false;
  {
    auto connection = GetLoginDbusConnection();
    if (!connection.ok()) {
      display = kDefaultDisplay;
      search_records = true;
    } else if (auto session = connection->ActiveSessionPath(); !session.ok()) {
      display = kDefaultDisplay;
      decided = true;
    } else {
      auto from_session = connection->SessionDisplay(*session);
      if (from_session.ok()) display = std::move(from_session.value());
      search_records = !FindDisplay(display);
    }
  }
  if (!decided) {
    if (search_records) {
      if (auto found = displayFromLoginRecords()) display = std::move(*found);
    }
    if (!FindDisplay(display)) {
      LogError("Ocorreu um erro ao buscar o display da sessão ativa.");
      LogNotice("Considerando o display como :0");
      display = kDefaultDisplay;
    }
  }
  LogDebug(fmt::format("Display da sessão ativa: {}", display));
  display.erase(std::remove(display.begin(), display.end(), '"'), display.end());
  return display;
}

Result<Json> ReadUserSettings(const std::string& path, uid_t uid, size_t max_bytes) {
  // The file lies in the user's home: its name may be a link, a FIFO or a device planted there.
  // Never follow the link, never wait on the open, and read only a regular file of the user's
  // own, up to a bound.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return ErrnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New(fmt::format("open {}: não é um arquivo comum", path));
  if (st.st_uid != uid)
    return Error::New(fmt::format("open {}: não pertence ao usuário de id {}", path, uid));
  auto text = ReadFd(fd.get(), path, max_bytes);
  if (!text.ok()) return text.error();
  // The user writes this file: a deep nesting must not reach the stack of the root service.
  auto j = ReadJSON(*text, {.MaxBytes = max_bytes});
  if (!j.ok()) return j.error();
  if (!j->is_object())
    return Error::New(fmt::format("json: não é possível converter {} em um mapa", j->type_name()));
  return j;
}

void SendCurrentUser() {
  auto user = GetActiveUser();
  if (!user.ok()) return;
  const UserAccount& account = user->Account;
  uid_t uid = 0;
  const auto [end, ec] =
      std::from_chars(account.Uid.data(), account.Uid.data() + account.Uid.size(), uid);
  auto settings =
      ec == std::errc()
          ? ReadUserSettings(fmt::format("{}/.config/ombrix/etc/conf.json", account.HomeDir), uid)
          : Result<Json>(Error::New(fmt::format("id de usuário inválido: {:?}", account.Uid)));
  if (!settings.ok()) {
    LogEntry{.Level = kError,
             .Error = settings.error(),
             .Msg = "Não foi possível ler o arquivo de configuração do usuario: ",
             .STDOut = true}
        .New();
    return;
  }
  Json& current = settings.value();
  current["name"] = account.Name.empty() ? account.Username : account.Name;
  if (Error err = Publish(webapi::kRemoteAccessInfo, Json{{"current_user", current}}); !err.ok()) {
    LogEntry{.Level = kError,
             .Error = err,
             .Msg = "Erro ao enviar as informações do usuario ativov para o sistema: ",
             .STDOut = true}
        .New();
  }
}

}  // namespace ombrix
