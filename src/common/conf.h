// The equipment configuration record, stored as conf.json. Read afresh at every use; only the
// agent rewrites it, through Write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "file_access.h"
#include "json_text.h"
#include "result.h"

namespace ombrix {

struct ConfData {
  int64_t ClientID = 0;
  std::string CreateShortcutOnDesktop;  // raw JSON text
  std::string ShortcutName;
  std::string Host;
  std::string Port;  // number text
  std::string SSL;   // raw JSON text
  std::string BrokerHost;
  std::string BrokerPort;  // number text
  std::string BrokerSSL;   // raw JSON text
  std::string IconURL;
  int64_t ID = 0;
  int64_t LogLevel = 0;
  std::string MonitoringBeat;  // raw JSON text
  int64_t OrgID = 0;
  std::string OrgToken;
  std::string Token;
  std::string URL;
  std::string UUID;
  std::string WhitelabelURL;

  // Fills a record from a JSON object by the accepted forms; values of another form leave
  // their field at its zero value.
  static ConfData FromJSON(const Json& object);
  // The record as a JSON object with all 19 keys (empty raw values as null, empty number
  // texts as 0).
  Json ToJSON() const;
};

// Reads the configuration file. An unreadable or unparsable file is CRITICAL: the process ends;
// except that a process that has read it before and is now refused (its user is no longer the
// one at the screen) goes on with the record it read last.
ConfData Read();
// Same, but returns the error instead of ending the process.
Result<ConfData> TryRead();

// Whether conf.json holds a complete identity: id, uuid, client_id, token and org_id.
bool CheckEquipmentReg();

// Merges changes (JSON key -> value; null writes null) into the record and rewrites the file.
// Writers in one process are serialised; the file is replaced atomically. A failed rewrite is
// logged and returned, and the previous file stays as it was.
Error Write(const Json& changes);

// Lets root read and write the file and, when given, `reader` (the user at the screen) read it;
// nobody else. Serialised with Write, whose rewrite keeps what this set.
Error SetConfReader(const std::optional<FileReader>& reader);

// A copy of a map with the values of the secret keys left out, for log lines.
Json WithoutSecrets(const Json& map);

}  // namespace ombrix
