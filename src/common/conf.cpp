#include "conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "files.h"
#include "log.h"
#include "settings.h"
#include "unique_resource.h"

namespace ombrix {
namespace {

void getInt(const Json& o, const char* key, int64_t& out) {
  const auto it = o.find(key);
  if (it == o.end()) return;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return;
    out = it->get<int64_t>();
  } else if (it->is_number_float()) {
    // A number written with a fraction or exponent but integral in value ("12.0", "1e3").
    const double d = it->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
    }
  }
}

void getText(const Json& o, const char* key, std::string& out) {
  const auto it = o.find(key);
  if (it != o.end() && it->is_string()) out = it->get<std::string>();
}

void getNumberText(const Json& o, const char* key, std::string& out) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return;
  if (it->is_number()) {
    out = EncodeCompact(*it);
  } else if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    const auto parsed = ParseJSON(s);
    if (parsed && parsed->is_number() && Trim(s) == s) out = s;
  }
}

void getRaw(const Json& o, const char* key, std::string& out) {
  const auto it = o.find(key);
  if (it != o.end()) out = EncodeCompact(*it);
}

Json rawValue(const std::string& raw) {
  if (raw.empty()) return nullptr;
  return ParseJSON(raw).value_or(Json(nullptr));
}

Json numberValue(const std::string& text) {
  if (text.empty()) return 0;
  return ParseJSON(text).value_or(Json(0));
}

std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}

// The last record this process read, for the time it may no longer read the file.
struct LastRead {
  std::mutex mu;
  std::string path;  // the file it was read from
  std::optional<ConfData> conf;
  bool refused = false;  // the refusal was logged
};

LastRead& lastRead() {
  static auto* last = new LastRead();  // never destroyed: tasks may read while the process exits
  return *last;
}

}  // namespace

ConfData ConfData::FromJSON(const Json& o) {
  ConfData c;
  if (!o.is_object()) return c;
  getInt(o, "client_id", c.ClientID);
  getRaw(o, "create_shortcut_on_desktop", c.CreateShortcutOnDesktop);
  getText(o, "shortcut_name", c.ShortcutName);
  getText(o, "host", c.Host);
  getNumberText(o, "port", c.Port);
  getRaw(o, "ssl", c.SSL);
  getText(o, "broker_host", c.BrokerHost);
  getNumberText(o, "broker_port", c.BrokerPort);
  getRaw(o, "broker_ssl", c.BrokerSSL);
  getText(o, "icon_url", c.IconURL);
  getInt(o, "id", c.ID);
  getInt(o, "log_level", c.LogLevel);
  getRaw(o, "monitoring_beat", c.MonitoringBeat);
  getInt(o, "org_id", c.OrgID);
  getText(o, "org_token", c.OrgToken);
  getText(o, "token", c.Token);
  getText(o, "url", c.URL);
  getText(o, "uuid", c.UUID);
  getText(o, "whitelabel_url", c.WhitelabelURL);
  return c;
}

Json ConfData::ToJSON() const {
  return Json{
      {"client_id", ClientID},
      {"create_shortcut_on_desktop", rawValue(CreateShortcutOnDesktop)},
      {"shortcut_name", ShortcutName},
      {"host", Host},
      {"port", numberValue(Port)},
      {"ssl", rawValue(SSL)},
      {"broker_host", BrokerHost},
      {"broker_port", numberValue(BrokerPort)},
      {"broker_ssl", rawValue(BrokerSSL)},
      {"icon_url", IconURL},
      {"id", ID},
      {"log_level", LogLevel},
      {"monitoring_beat", rawValue(MonitoringBeat)},
      {"org_id", OrgID},
      {"org_token", OrgToken},
      {"token", Token},
      {"url", URL},
      {"uuid", UUID},
      {"whitelabel_url", WhitelabelURL},
  };
}

Result<ConfData> TryRead() {
  auto map = ReadJSONFile(GetPaths().ConfFile);
  if (!map.ok()) return map.error();
  return ConfData::FromJSON(map.value());
}

ConfData Read() {
  const std::string& path = GetPaths().ConfFile;
  auto conf = TryRead();
  LastRead& last = lastRead();
  if (conf.ok()) {
    std::lock_guard lock(last.mu);
    last.path = path;
    last.conf = conf.value();
    last.refused = false;
    return std::move(conf).value();
  }
  // The file is readable by the user at the screen only: the tray of a session that went to
  // the background goes on with what it read while its user was there, and is let in again when
  // the user comes back.
  if (ReadRefused(path)) {
    std::unique_lock lock(last.mu);
    if (last.conf && last.path == path) {
      const bool first = !std::exchange(last.refused, true);
      ConfData copy = *last.conf;
      lock.unlock();
      if (first) {
        LogWarning("Sem permissão para ler o arquivo de configuração, usando a última leitura: ",
                   conf.error());
      }
      return copy;
    }
  }
  Fatal({.Error = conf.error(),
         .Msg = "Não foi possível ler o arquivo de configuração: ",
         .STDOut = true});
}

Json WithoutSecrets(const Json& map) {
  Json copy = map;
  if (copy.is_object()) {
    copy.erase("token");
    copy.erase("org_token");
  }
  return copy;
}

Error Write(const Json& changes) {
  // Two writers of this process must not drop each other's change: the whole
  // read-merge-rewrite runs under one lock.
  std::lock_guard lock(writeMutex());
  const Json old = Read().ToJSON();
  Json merged = old;
  if (changes.is_object()) {
    for (const auto& [k, v] : changes.items()) merged[k] = v;
  }
  LogEntry{.Level = kDebug,
           .Msg = "Escrevendo arquivo de configuração: ",
           .DebugData = FormatValue(WithoutSecrets(merged)) +
                        " old Data: " + FormatValue(WithoutSecrets(old)) +
                        " new Data: " + FormatValue(WithoutSecrets(changes))}
      .New();
  // The file is replaced whole or not at all, so a failed rewrite (a full disk) leaves the
  // previous settings in force: the agent goes on with them and serves its commands.
  // The file keeps who may read it (root, and the user at the screen); a new one is root's.
  Error err = ReplaceFileKeepingAccess(GetPaths().ConfFile, EncodeLines(merged), 0600);
  if (!err.ok()) {
    LogEntry{.Level = kError,
             .Error = err,
             .Msg = "Ocorreu um erro ao escrever o arquivo de configuração: ",
             .STDOut = true}
        .New();
  }
  return err;
}

Error SetConfReader(const std::optional<FileReader>& reader) {
  // Under the writers' lock: a rewrite copies the access of the file it replaces, which must not
  // change between that copy and the rename.
  std::lock_guard lock(writeMutex());
  const std::string& path = GetPaths().ConfFile;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return ErrnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New(path + ": não é um arquivo comum");
  if (Error err = RestrictToRootAnd(fd.get(), reader); !err.ok()) {
    return Error::New(path + ": " + err.Text());
  }
  return {};
}

bool CheckEquipmentReg() {
  LogDebug("Verificando se equipamento encontra-se registrado");
  // Each test reads the file afresh: a registration may land between two of them.
  const std::function<bool()> tests[] = {
      [] { return Read().ID != 0; },       [] { return !Read().UUID.empty(); },
      [] { return Read().ClientID != 0; }, [] { return !Read().Token.empty(); },
      [] { return Read().OrgID != 0; },
  };
  bool registered = true;
  for (const auto& test : tests) {
    if (!test()) {
      registered = false;
      break;
    }
  }
  LogDebug(registered ? "Equipamento registrado" : "Equipamento não registrado");
  return registered;
}

}  // namespace ombrix
