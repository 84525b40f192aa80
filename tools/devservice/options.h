// Command line of the development service.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "repeater.h"

namespace ombrix::devservice {

struct Options {
  std::string listen = "127.0.0.1";
  int port = 0;                    // 0: the system picks a free port
  std::filesystem::path files;     // served below the request path
  std::filesystem::path portFile;  // optional: receives the actual port
  std::filesystem::path tlsCert;   // both set: HTTPS
  std::filesystem::path tlsKey;
  // The broker the dashboard talks through; no host: the dashboard only shows what was posted.
  std::string brokerHost;
  int brokerPort = 0;
  std::string brokerUser;
  std::string brokerPassword;  // read from --broker-password-file, so it never shows in ps
  // When set, every change through the dashboard or /_dev/ must carry it: loopback alone admits
  // every account of the machine. Read from --control-key-file.
  std::string controlKey;
  // How many requests /_dev/requests keeps, the newest (none: all).
  std::optional<size_t> keepRequests;
  std::filesystem::path accessLog;  // optional: one line per request
  // The VNC repeater, when an address is given for it.
  std::optional<RepeaterSettings> repeater;
};

struct ParsedOptions {
  std::optional<Options> options;  // empty on error or help
  std::string error;
  bool help = false;
};

// Parses the arguments after the program name; "--name value" and "--name=value" both work.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

std::string Usage();

}  // namespace ombrix::devservice
