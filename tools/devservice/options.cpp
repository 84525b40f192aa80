#include "options.h"

#include <charconv>
#include <map>

namespace ombrix::devservice {

namespace {

ParsedOptions failure(std::string text) {
  return ParsedOptions{std::nullopt, std::move(text), false};
}

}  // namespace

std::string Usage() {
  return "usage: devservice --files DIR [--listen ADDRESS] [--port PORT] [--port-file FILE]\n"
         "                  [--tls-cert CRT --tls-key KEY]\n";
}

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  Options options;
  std::map<std::string, std::string*> texts;
  std::string port = "0", files, portFile, cert, key;
  texts["--listen"] = &options.listen;
  texts["--port"] = &port;
  texts["--files"] = &files;
  texts["--port-file"] = &portFile;
  texts["--tls-cert"] = &cert;
  texts["--tls-key"] = &key;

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

  const char* end = port.data() + port.size();
  const auto [ptr, ec] = std::from_chars(port.data(), end, options.port);
  if (port.empty() || ec != std::errc() || ptr != end || options.port < 0 || options.port > 65535) {
    return failure("invalid port " + port);
  }
  if (files.empty()) return failure("--files is required");
  std::error_code fsError;
  if (!std::filesystem::is_directory(files, fsError)) return failure("not a folder: " + files);
  if (cert.empty() != key.empty()) return failure("--tls-cert and --tls-key go together");
  if (options.listen.empty()) return failure("--listen needs an address");

  options.files = files;
  options.portFile = portFile;
  options.tlsCert = cert;
  options.tlsKey = key;
  return ParsedOptions{std::move(options), {}, false};
}

}  // namespace ombrix::devservice
