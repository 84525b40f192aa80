// The command record: broker command payload, "web" reply envelope and tray request alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "result.h"

namespace ombrix {

struct CommandMSG {
  std::string Action;
  std::string Content;
  std::string EquipmentID;
  std::string EquipmentUUID;
  std::string Filename;
  std::string FileURL;
  std::string Host;
  std::string Message;
  std::string Name;
  std::string OrganizationID;
  int32_t PID = 0;
  std::string Param;
  std::string RMMSessionPWD;  // never logged or stored
  std::string RemoteAction;
  std::string RemoteSocket;
  std::string ReqPerm;
  int64_t ScriptActionID = 0;
  std::string ScriptType;
  bool ShouldBeInstalled = false;
  std::string Timeout;
  std::string Type;
  int64_t Version = 0;
  std::string Title;
  std::string Text;
};

// A decoded record and the first error met on the way; the fields that could be read are filled
// even when there is an error.
struct DecodedCommand {
  CommandMSG msg;
  Error error;
};

// Decodes a JSON object into a fresh record. Keys match exactly or, as a second choice,
// ignoring letter case. A value of the wrong type (or an integer out of range) is an error for
// that field; the other fields are still filled and the first such error is returned with them.
DecodedCommand DecodeCommand(std::string_view json);

// All 24 keys in their fixed order, on one line, <, > and & escaped.
std::string EncodeCommand(const CommandMSG& msg);

}  // namespace ombrix
