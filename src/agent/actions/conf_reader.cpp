#include "actions/conf_reader.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "active_seat.h"
#include "active_user.h"
#include "conf.h"
#include "log.h"

namespace ombrix {

void UpdateConfReader(const SeatUserLookup& seat_user) {
  static std::mutex mu;
  // What was last set, so that only a change is logged; unset until the first call.
  static std::optional<std::optional<uid_t>> last;
  std::lock_guard lock(mu);
  std::optional<FileReader> reader;
  if (auto uid = seat_user(); uid.ok()) {
    if (auto account = LookupUserId(*uid)) {
      reader = FileReader{.uid = *uid,
                          .gid = static_cast<gid_t>(std::stoul(account->Gid)),
                          .username = account->Username};
    }
  }
  if (Error err = SetConfReader(reader); !err.ok()) {
    LogError("Erro ao definir quem pode ler o arquivo de configuração: ", err);
    last.reset();
    return;
  }
  const std::optional<uid_t> now = reader ? std::optional<uid_t>(reader->uid) : std::nullopt;
  if (last && *last == now) return;
  last = now;
  LogInfo(reader ? fmt::format("Arquivo de configuração legível pelo usuário {} ({})",
                               reader->username, reader->uid)
                 : std::string("Arquivo de configuração legível apenas pelo root"));
}

}  // namespace ombrix
