#include "tools/monitoring.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include "child_process.h"
#include "files.h"
#include "http_client.h"
#include "selfupdate.h"
#include "server.h"
#include "settings.h"
#include "tasks.h"
#include "tools/archive_installer.h"
#include "tools/confirm_tool.h"
#include "web_api.h"

namespace ombrix::monitoring {
namespace {

std::string archivePath() {
  return GetPaths().DependenciesDir + "/metricbeat-oss-x86_64.tar.gz";
}

LogEntry failure(Error err, std::string text = "",
                 std::optional<HttpResponse> response = std::nullopt) {
  return LogEntry{.Level = kError,
                  .Error = std::move(err),
                  .Msg = std::move(text),
                  .HTTPResponse = std::move(response)};
}

// The text up to the first blank of a checksum file: "<digest>  <name>" gives the digest, while
// a body of the digest and a line break gives both, which matches no digest.
std::string firstWord(const std::string& body) {
  const size_t end = body.find(' ');
  return end == std::string::npos ? body : body.substr(0, end);
}

// Whether a plain (unquoted) scalar reads as a text in YAML, rather than a null, a boolean or a
// number.
bool plainIsText(const std::string& s) {
  static const std::regex other(
      R"(^(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|yes|Yes|YES|no|No|NO|on|On|ON|off|Off|OFF)$)"
      R"(|^[-+]?(0|[1-9][0-9_]*)$|^0[0-7_]+$|^0o[0-7]+$|^0x[0-9a-fA-F_]+$)"
      R"(|^[-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?$)"
      R"(|^[-+]?\.(inf|Inf|INF)$|^\.(nan|NaN|NAN)$)");
  return !s.empty() && !std::regex_match(s, other);
}

// Whether a scalar node holds a text: quoted in its document, or plain and read as one.
bool isText(const YAML::Node& node) {
  return node.IsScalar() && (node.Tag() == "!" || plainIsText(node.Scalar()));
}

// Writes a document with the keys of every mapping in order. A text that would read as something
// else without quotes keeps them, so a version "5" stays the text "5" when the file is read again.
// Fails on mappings and lists nested deeper than kMaxDepth: an alias can make a document hold
// itself, which would otherwise be written without end.
constexpr int kMaxDepth = 64;
bool emit(YAML::Emitter& out, const YAML::Node& node, int depth = 0) {
  if (depth > kMaxDepth) return false;
  if (node.IsMap()) {
    // Sorted by position: assigning a YAML::Node writes through it instead of rebinding it.
    std::vector<YAML::Node> values;
    std::vector<std::pair<std::string, size_t>> keys;
    for (const auto& kv : node) {
      keys.emplace_back(kv.first.Scalar(), values.size());
      values.push_back(kv.second);
    }
    std::sort(keys.begin(), keys.end());
    out << YAML::BeginMap;
    for (const auto& [key, index] : keys) {
      out << YAML::Key << key << YAML::Value;
      if (!emit(out, values[index], depth + 1)) return false;
    }
    out << YAML::EndMap;
  } else if (node.IsSequence()) {
    out << YAML::BeginSeq;
    for (const auto& item : node) {
      if (!emit(out, item, depth + 1)) return false;
    }
    out << YAML::EndSeq;
  } else if (node.IsScalar()) {
    const bool quote = node.Tag() == "!" && !plainIsText(node.Scalar());
    if (quote) out << YAML::DoubleQuoted;
    out << node.Scalar();
  } else {
    out << YAML::Null;
  }
  return true;
}

}  // namespace

std::string Folder() {
  return GetPaths().DependenciesDir + "/metricbeat";
}
std::string Program() {
  return Folder() + "/metricbeat";
}
std::string ConfigFile() {
  return Folder() + "/metricbeat.yml";
}

bool Active() {
  LogDebug("Verificando se monitoramento está ativo");
  const bool active = GetMonitoring();
  LogDebug(active ? "Monitoramento Ativo" : "Monitoramento Inativo");
  return active;
}

std::vector<pid_t> getPIDs(const ChildSet& collectors) {
  std::vector<pid_t> pids;
  for (const auto& child : collectors.Running()) pids.push_back(child->Pid());
  LogEntry{.Level = kDebug,
           .Msg = "PIDs do sistema de monitoramento: ",
           .DebugData = fmt::format("[{}]", fmt::join(pids, " "))}
      .New();
  return pids;
}

void Start(const std::shared_ptr<ChildSet>& collectors) {
  LogNotice("Iniciando monitoramento");
  auto started = ChildProcess::Start(Program(), {Program(), "-c", ConfigFile()},
                                     ChildProcess::Options{.max_output = 64 * 1024});
  if (!started.ok()) {
    LogError("Erro ao iniciar o processo de monitoramento: ", started.error());
    return;
  }
  auto child = std::make_shared<ChildProcess>(std::move(started.value()));
  collectors->Add(child);
  // A task waits for it and forgets it once it has ended.
  const bool waiting = Go("monitoramento", [collectors, child] {
    child->Wait();
    collectors->Remove(child);
  });
  if (!waiting) LogError("Erro ao acompanhar o processo de monitoramento");
}

void Stop(ChildSet& collectors) {
  LogNotice("Parando monitoramento");
  collectors.StopAll({.signal = SIGKILL,
                      .announce =
                          [](const ChildProcess& child) {
                            LogDebug(fmt::format(
                                "Finalizando processo de monitoramento com o PID {}", child.Pid()));
                          },
                      .failed =
                          [](const ChildProcess&, const Error& err) {
                            LogError("Erro ao tentar finalizar o processo de monitoramento: ", err);
                          }});
}

LogEntry installMetricbeat() {
  LogNotice("Baixando Dependência de monitoramento");
  const std::string archive = archivePath();
  const std::string url = fmt::format(webapi::kDependencyArchive, GetOmbrixURL(), "linux",
                                      "metricbeat-oss-x86_64.tar.gz");
  // Only root reads the archive, and it never outlives this run, checked or not.
  if (Error err = DownloadFile(url, archive, "servidor retornou uma resposta vazia", 0600);
      !err.ok()) {
    return failure(err);
  }
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{archive};

  auto digest = Md5OfFile(archive);
  if (!digest.ok()) return failure(digest.error());
  auto md5 = http::Get(url + ".md5");
  if (!md5.ok()) return failure(md5.error(), "Não foi possível baixar o md5 para conferência: ");
  if (md5->StatusCode != 200) {
    return failure(Error(), "Não foi possível baixar o md5 para conferência: ", md5.value());
  }
  if (firstWord(md5->Body) != digest.value()) {
    return failure(Error::New("Arquivo inválido ou corrompido"));
  }
  auto unpacked = archive::InstallTree(archive, GetPaths().DependenciesDir);
  if (!unpacked.ok()) return failure(unpacked.error());
  LogNotice("MetricBeat instalado com sucesso");
  return LogEntry{.Level = kNotice};
}

Result<std::string> ConfigText(std::string_view answer) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(answer));
  } catch (const YAML::Exception& e) {
    return Error::New(fmt::format("yaml: {}", e.what()));
  }
  if (!doc.IsMap()) return Error::New("yaml: o documento não é um mapa");
  try {
    YAML::Emitter out;
    if (!emit(out, doc))
      return Error::New("yaml: o documento contém a si mesmo ou é profundo demais");
    if (!out.good()) return Error::New("yaml: " + out.GetLastError());
    std::string text(out.c_str(), out.size());
    // The text must read back as the document it came from. The emitter writes some odd keys (a
    // NUL byte, a leading document marker) as plain text that reads back as something else, and
    // the collector would then run with another configuration than the one sent.
    YAML::Emitter again;
    if (!emit(again, YAML::Load(text)) || !again.good() ||
        std::string_view(again.c_str(), again.size()) != text) {
      return Error::New("yaml: o documento não pode ser escrito de forma que seja lido igual");
    }
    return text + "\n";
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

LogEntry downloadConf() {
  LogNotice("Baixando configuração do monitoramento");
  const ConfData conf = Read();
  const std::string url =
      fmt::format(webapi::kMonitoringYml, GetOmbrixURL(), "linux",
                  update::QueryEscape(std::to_string(conf.ID)), update::QueryEscape(conf.UUID));
  auto response = http::Get(url);
  if (!response.ok()) return failure(response.error());
  // The body holds the customer's shipping credentials: only its status goes to the log.
  LogEntry{.Level = kDebug, .Msg = "Resposta do servidor: ", .DebugData = response->Status}.New();
  if (response->StatusCode != 200) return failure(Error(), "", response.value());
  auto text = ConfigText(response->Body);
  if (!text.ok()) {
    return failure(text.error(),
                   "Configuração de monitoramento inválida; a anterior foi mantida: ");
  }
  if (Error err = WriteFileAtomic(ConfigFile(), text.value(), 0600); !err.ok()) return failure(err);
  return LogEntry{.Level = kNotice};
}

bool checkInstall() {
  if (!DirExist(Folder())) {
    LogDebug("Criando pasta para o Monitoramento");
    if (Error err = MkdirAll(Folder(), 0755); !err.ok()) {
      LogEntry{.Level = kError, .Error = err}.New();
      return false;
    }
  }
  if (FileExist(Program())) return true;
  if (installMetricbeat().HasErrorPrint()) return false;
  return !downloadConf().HasErrorPrint();
}

void CheckStatus(const std::shared_ptr<ChildSet>& collectors) {
  LogNotice("Verificando monitoramento");
  const auto pids = getPIDs(*collectors);
  if (Active()) {
    if (checkInstall() && pids.empty()) Start(collectors);
  } else if (!pids.empty()) {
    Stop(*collectors);
  }
}

void CheckYAMLVersion(const std::shared_ptr<ChildSet>& collectors, std::string server_version) {
  if (!Active() || !FileExist(Program())) return;
  LogDebug("Verificando configuração do monitoramento");
  std::erase_if(server_version, [](char c) { return c == '\'' || c == '"'; });
  std::string current = "<nil>";
  bool isCurrent = false;
  if (auto doc = ReadYAMLFile(ConfigFile()); doc.ok() && doc->IsMap()) {
    const YAML::Node value = doc.value()["yaml_config_version"];
    if (value.IsScalar()) current = value.Scalar();
    // An unquoted number is not a text: such a file is never current.
    isCurrent = isText(value) && value.Scalar() == server_version;
  }
  LogDebug(fmt::format("Versao atual no sistema: {}", current));
  LogDebug(fmt::format("Versao disponivel no servidor Ombrix: {}", server_version));
  if (isCurrent) return;
  LogDebug("Nova versao de configuração do monitoramento disponivel");
  Stop(*collectors);
  [[maybe_unused]] const bool logged = downloadConf().HasErrorPrint();
  Start(collectors);
}

}  // namespace ombrix::monitoring
