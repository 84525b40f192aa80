// The service's two servers as the configuration names them, the authentication fields of
// every request to the web server, and the three HTTP operations the other modules use.
// Everything reads the configuration file afresh, so a settings change applies at once.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "conf.h"
#include "json_text.h"
#include "result.h"

namespace ombrix {

// client_id, equipment_id, equipment_uuid, org_id, name (host name), token.
Json GetAuthString();
// "http" only when ssl reads as false; "https" otherwise.
std::string GetProtocol();
// "tcp" only when broker_ssl reads as false; "ssl" otherwise.
std::string GetBrokerProtocol();
// Whether the metrics collector is enabled.
bool GetMonitoring();
// The web server's base address, without a trailing slash.
std::string GetOmbrixURL();
// The broker's address, scheme://host:port.
std::string GetBrokerURL();

// The same rules over a given record (the functions above read the file).
std::string ProtocolOf(const ConfData& c);
std::string BrokerProtocolOf(const ConfData& c);
std::string OmbrixURLOf(const ConfData& c);
std::string BrokerURLOf(const ConfData& c);
// A raw JSON setting read as boolean text, quotes removed.
std::optional<bool> RawBool(const std::string& raw);

// Posts body, with the authentication fields over it, as compact JSON to
// GetOmbrixURL() + "/" + path. Any status but 200 is an error named by the status text.
Error Publish(const std::string& path, Json body);

// Uploads files (form field -> file path) and fields (the caller's win over the
// authentication fields) as one multipart form. Any status but 200 is an error
// "<status> - <body>".
Error PublishFiles(const std::string& path, const std::map<std::string, std::string>& files,
                   const Json& fields);

// A file part of an upload: where its bytes are read from and the name announced for it. The
// path may be "/proc/self/fd/N" of a descriptor the caller has opened and checked, so the bytes
// sent are those of that very file.
struct UploadFile {
  std::string path;
  std::string name;
};
Error PublishFiles(const std::string& path, const std::map<std::string, UploadFile>& files,
                   const Json& fields);

// Fetches url into destination. The body is streamed into a temporary file beside the
// destination, which replaces it only when the whole non-empty body arrived with status 200;
// on any failure the destination is untouched. empty_error is the text for an empty body. With a
// mode, the new file is given it (on its descriptor, before it takes the destination's name).
Error DownloadFile(const std::string& url, const std::string& destination,
                   const std::string& empty_error = "servidor retornou uma resposta vazia",
                   std::optional<mode_t> mode = std::nullopt);

// The desktop shortcut's file name: shortcut_name, or "Tickets", followed by ".desktop".
std::string ShortcutFileName(const ConfData& c);

// The machine's host name, empty when it cannot be read.
std::string HostName();

}  // namespace ombrix
