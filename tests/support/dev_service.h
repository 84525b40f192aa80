// Starts the development service (a real web server of ours) for a test, on a free loopback
// port, with a files folder of its own; ends it when the test is done.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_client.h"
#include "json_text.h"
#include "stop_child.h"

extern char** environ;

namespace ombrix::testing {

class DevService {
 public:
  // extra: more command-line options (the TLS certificate, say).
  explicit DevService(const std::string& folder, std::vector<std::string> extra = {}) {
    files_ = folder + "/files";
    std::filesystem::create_directories(files_);
    const std::string port_file = folder + "/port";
    std::vector<std::string> args = {
        OMBRIX_DEVSERVICE_PATH, "--listen", "127.0.0.1", "--port", "0", "--files", files_,
        "--port-file",          port_file};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::ifstream in(port_file);
      in >> port_;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    scheme_ = extra.empty() ? "http" : "https";
  }
  ~DevService() { Stop(); }
  void Stop() { StopChild(pid_); }
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  bool Up() const { return port_ != 0; }
  int Port() const { return port_; }
  std::string Url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  const std::string& Files() const { return files_; }

  // The recorded requests, oldest first.
  Json Requests() const { return control("GET", "/_dev/requests"); }
  // Scripts the answer of a path.
  void Script(const Json& spec) const { control("POST", "/_dev/script", EncodeCompact(spec)); }

 private:
  Json control(const std::string& method, const std::string& path, std::string body = {}) const {
    // Control requests always go over plain HTTP semantics on the same port.
    auto r = http::Do({.method = method,
                       .url = Url() + path,
                       .headers = {{"Content-Type", "application/json"}},
                       .body = std::move(body)});
    if (!r.ok() || r->StatusCode != 200) {
      ADD_FAILURE() << "control " << path << ": " << (r.ok() ? r->Status : r.error().Text());
      return Json();
    }
    // The recording holds whole request bodies (a script's log can be megabytes), and it comes
    // from our own test service, so the limits for outside input do not apply here.
    Json parsed = Json::parse(r->Body, nullptr, false);
    if (parsed.is_discarded()) ADD_FAILURE() << "control " << path << ": not JSON";
    return parsed.is_discarded() ? Json() : parsed;
  }

  std::string files_;
  std::string scheme_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ombrix::testing
