// The remote-access tools section: x11vnc and, where it exists, Splashtop.
#pragma once

#include <string>
#include <string_view>

#include "inventory/run_tool.h"
#include "json_text.h"

namespace ombrix::inventory::system {

struct splashtopInfo {
  struct {
    std::string UUIDString;
    std::string GlobalLookupVersion;
  } STP;
};

// Decodes the Splashtop streamer's XML property list; a decoding failure leaves values empty.
splashtopInfo ParseSplashtopPlist(std::string_view xml);

inline constexpr const char kSplashtopApp[] = "/Applications/Splashtop STreamer.app";
inline constexpr const char kSplashtopPlist[] =
    "/Users/Shared/SplashtopStreamer/Splashtop-Streamer.plist";

// The "ra_tools" object of this machine (x11vnc looked up on PATH).
Json RAToolsObject(const ToolRunner& tools);

}  // namespace ombrix::inventory::system
