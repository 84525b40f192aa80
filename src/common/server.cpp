#include "server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "build_config.h"
#include "http_client.h"
#include "unique_resource.h"

namespace ombrix {
namespace {

std::string firstHost(const std::string& hosts, const char* fallback) {
  if (hosts.empty()) return fallback;
  return hosts.substr(0, hosts.find(','));
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return fmt::format("{:016x}", rng());
}

}  // namespace

std::string HostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

Json GetAuthString() {
  const ConfData c = Read();
  return Json{{"client_id", c.ClientID}, {"equipment_id", c.ID}, {"equipment_uuid", c.UUID},
              {"org_id", c.OrgID},       {"name", HostName()},   {"token", c.Token}};
}

std::optional<bool> RawBool(const std::string& raw) {
  std::string text = raw;
  std::erase(text, '"');
  return ParseBool(text);
}

std::string ProtocolOf(const ConfData& c) {
  return RawBool(c.SSL) == false ? "http" : "https";
}

std::string BrokerProtocolOf(const ConfData& c) {
  return RawBool(c.BrokerSSL) == false ? "tcp" : "ssl";
}

std::string OmbrixURLOf(const ConfData& c) {
  const std::string protocol = ProtocolOf(c);
  const std::string host = firstHost(c.Host, build::kDefaultHost);
  const std::string& port = c.Port;
  if (port.empty() || (protocol == "https" && port == "443") ||
      (protocol == "http" && port == "80")) {
    return fmt::format("{}://{}", protocol, host);
  }
  return fmt::format("{}://{}:{}", protocol, host, port);
}

std::string BrokerURLOf(const ConfData& c) {
  return fmt::format("{}://{}:{}", BrokerProtocolOf(c),
                     firstHost(c.BrokerHost, build::kDefaultBrokerHost),
                     c.BrokerPort.empty() ? "8893" : c.BrokerPort);
}

std::string GetProtocol() {
  return ProtocolOf(Read());
}
std::string GetBrokerProtocol() {
  return BrokerProtocolOf(Read());
}
bool GetMonitoring() {
  return RawBool(Read().MonitoringBeat) == true;
}
std::string GetOmbrixURL() {
  return OmbrixURLOf(Read());
}
std::string GetBrokerURL() {
  return BrokerURLOf(Read());
}

std::string ShortcutFileName(const ConfData& c) {
  return (c.ShortcutName.empty() ? std::string("Tickets") : c.ShortcutName) + ".desktop";
}

Error Publish(const std::string& path, Json body) {
  if (!body.is_object()) body = Json::object();
  const Json auth = GetAuthString();
  for (const auto& [k, v] : auth.items()) body[k] = v;
  auto r = http::PostJSON(fmt::format("{}/{}", GetOmbrixURL(), path), EncodeCompact(body));
  if (!r.ok()) return r.error();
  if (r->StatusCode != 200) return Error::New(r->Status);
  return {};
}

Error PublishFiles(const std::string& path, const std::map<std::string, std::string>& files,
                   const Json& fields) {
  std::map<std::string, UploadFile> named;
  for (const auto& [field, file] : files) {
    named[field] =
        UploadFile{.path = file, .name = std::filesystem::path(file).filename().string()};
  }
  return PublishFiles(path, named, fields);
}

Error PublishFiles(const std::string& path, const std::map<std::string, UploadFile>& files,
                   const Json& fields) {
  HttpRequest req{.method = "POST", .url = fmt::format("{}/{}", GetOmbrixURL(), path)};
  for (const auto& [field, file] : files) {
    // Open it now, so a missing file is reported before anything is sent.
    UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return ErrnoError("open " + file.path, errno);
    req.multipart.push_back({.name = field, .file_path = file.path, .file_name = file.name});
  }
  Json all = GetAuthString();
  if (fields.is_object()) {
    for (const auto& [k, v] : fields.items()) all[k] = v;
  }
  for (const auto& [k, v] : all.items())
    req.multipart.push_back({.name = k, .value = FormatValue(v)});
  auto r = http::Do(req);
  if (!r.ok()) return r.error();
  if (r->StatusCode != 200) return Error::New(fmt::format("{} - {}", r->Status, r->Body));
  return {};
}

Error DownloadFile(const std::string& url, const std::string& destination,
                   const std::string& empty_error, std::optional<mode_t> mode) {
  const std::filesystem::path dest(destination);
  const std::string dir = dest.has_parent_path() ? dest.parent_path().string() : ".";
  const std::string tmp =
      fmt::format("{}/.{}.{}.part", dir, dest.filename().string(), randomSuffix());
  // A new file of our own: never a link or another's file planted under the name. With a mode
  // to give it, nobody else may open it meanwhile (the folder may be open to every user).
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     mode ? 0600 : 0666));
  if (!fd) return ErrnoError("open " + tmp, errno);
  Error write_error;
  size_t received = 0;
  int status = 0;
  auto r = http::Do({.method = "GET", .url = url, .sink = [&](std::string_view chunk) {
                       if (status == 0) status = 1;
                       size_t done = 0;
                       while (done < chunk.size()) {
                         const ssize_t n =
                             ::write(fd.get(), chunk.data() + done, chunk.size() - done);
                         if (n < 0) {
                           if (errno == EINTR) continue;
                           write_error = ErrnoError("write " + destination, errno);
                           return false;
                         }
                         done += static_cast<size_t>(n);
                       }
                       received += chunk.size();
                       return true;
                     }});
  auto discard = [&](Error e) {
    ::unlink(tmp.c_str());
    return e;
  };
  if (!write_error.ok()) return discard(write_error);
  if (!r.ok()) return discard(r.error());
  if (r->StatusCode != 200) return discard(Error::New(r->Status));
  if (received == 0) return discard(Error::New(empty_error));
  if (mode && ::fchmod(fd.get(), *mode) != 0)
    return discard(ErrnoError("chmod " + destination, errno));
  if (::fsync(fd.get()) != 0) return discard(ErrnoError("sync " + destination, errno));
  if (::close(fd.release()) != 0) return discard(ErrnoError("close " + destination, errno));
  if (::rename(tmp.c_str(), destination.c_str()) != 0)
    return discard(ErrnoError("rename " + destination, errno));
  return {};
}

}  // namespace ombrix
