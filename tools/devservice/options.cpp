#include "options.h"

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "local_guard.h"

namespace ombrix::devservice {

namespace {

ParsedOptions failure(std::string text) {
  return ParsedOptions{std::nullopt, std::move(text), false};
}

bool parsePort(const std::string& text, int& port) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, port);
  return !text.empty() && ec == std::errc() && ptr == end && port >= 0 && port <= 65535;
}

// A secret kept in a file of one line, so that it never shows in the process list; its line end
// is no part of it.
bool readSecret(const std::string& path, std::string& secret) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return false;
  secret = text.str();
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  return true;
}

bool parseCount(const std::string& text, size_t& count) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, count);
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

std::string Usage() {
  return "usage: devservice --files DIR [--listen ADDRESS] [--port PORT] [--port-file FILE]\n"
         "                  [--tls-cert CRT --tls-key KEY]\n"
         "                  [--broker HOST:PORT [--broker-user NAME --broker-password-file "
         "FILE]]\n"
         "                  [--control-key-file FILE]\n"
         "                  [--keep-requests COUNT] [--access-log FILE]\n"
         "                  [--repeater ADDRESS [--repeater-viewer-port PORT]\n"
         "                   [--repeater-wait-ms MS] [--repeater-pairs COUNT]]\n";
}

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  Options options;
  std::map<std::string, std::string*> texts;
  std::string port = "0", files, portFile, cert, key, broker, passwordFile, keyFile, keep,
              accessLog, repeater, viewerPort, waitMs, pairs;
  texts["--listen"] = &options.listen;
  texts["--port"] = &port;
  texts["--files"] = &files;
  texts["--port-file"] = &portFile;
  texts["--tls-cert"] = &cert;
  texts["--tls-key"] = &key;
  texts["--broker"] = &broker;
  texts["--broker-user"] = &options.brokerUser;
  texts["--broker-password-file"] = &passwordFile;
  texts["--control-key-file"] = &keyFile;
  texts["--keep-requests"] = &keep;
  texts["--access-log"] = &accessLog;
  texts["--repeater"] = &repeater;
  texts["--repeater-viewer-port"] = &viewerPort;
  texts["--repeater-wait-ms"] = &waitMs;
  texts["--repeater-pairs"] = &pairs;

  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    if (name == "-h" || name == "--help") return ParsedOptions{std::nullopt, {}, true};
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const auto slot = texts.find(name);
    if (slot == texts.end()) return failure("unknown option " + name);
    if (!value) {
      if (i + 1 >= args.size()) return failure("option " + name + " needs a value");
      value = args[++i];
    }
    *slot->second = *value;
  }

  if (!parsePort(port, options.port)) return failure("invalid port " + port);
  if (!keep.empty()) {
    size_t count = 0;
    if (!parseCount(keep, count)) return failure("--keep-requests takes a count, not " + keep);
    options.keepRequests = count;
  }
  if (files.empty()) return failure("--files is required");
  std::error_code fsError;
  if (!std::filesystem::is_directory(files, fsError)) return failure("not a folder: " + files);
  if (cert.empty() != key.empty()) return failure("--tls-cert and --tls-key go together");
  // A Host header proves nothing about the peer: the dashboard and the control interface are
  // safe only when no other machine can connect.
  if (!IsLoopbackName(options.listen)) {
    return failure("--listen takes a loopback address, not " + options.listen);
  }
  if (!broker.empty()) {
    const auto colon = broker.rfind(':');
    if (colon == std::string::npos || colon == 0 ||
        !parsePort(broker.substr(colon + 1), options.brokerPort) || options.brokerPort == 0) {
      return failure("--broker takes HOST:PORT, not " + broker);
    }
    options.brokerHost = broker.substr(0, colon);
  }
  if ((!options.brokerUser.empty() || !passwordFile.empty()) && broker.empty()) {
    return failure("--broker-user and --broker-password-file need --broker");
  }
  if (!passwordFile.empty() && !readSecret(passwordFile, options.brokerPassword)) {
    return failure("cannot read " + passwordFile);
  }
  if (!keyFile.empty()) {
    if (!readSecret(keyFile, options.controlKey)) return failure("cannot read " + keyFile);
    if (options.controlKey.empty()) return failure(keyFile + " holds no key");
  }

  if (!repeater.empty()) {
    RepeaterSettings settings{.address = repeater};
    size_t count = 0;
    if (!IsLoopbackName(repeater)) {
      return failure("--repeater takes a loopback address, not " + repeater);
    }
    if (!viewerPort.empty() && !parsePort(viewerPort, settings.viewerPort)) {
      return failure("invalid port " + viewerPort);
    }
    if (!waitMs.empty()) {
      // A day at most: a deadline that far is no bound anyone waits for.
      if (!parseCount(waitMs, count) || count == 0 || count > size_t{24} * 60 * 60 * 1000) {
        return failure("--repeater-wait-ms takes 1 to 86400000 milliseconds, not " + waitMs);
      }
      settings.wait = std::chrono::milliseconds(count);
    }
    if (!pairs.empty()) {
      if (!parseCount(pairs, count) || count == 0) {
        return failure("--repeater-pairs takes a count above 0, not " + pairs);
      }
      settings.pairs = count;
    }
    options.repeater = std::move(settings);
  } else if (!viewerPort.empty() || !waitMs.empty() || !pairs.empty()) {
    return failure(
        "--repeater-viewer-port, --repeater-wait-ms and --repeater-pairs need --repeater");
  }

  options.files = files;
  options.portFile = portFile;
  options.tlsCert = cert;
  options.tlsKey = key;
  options.accessLog = accessLog;
  return ParsedOptions{std::move(options), {}, false};
}

}  // namespace ombrix::devservice
