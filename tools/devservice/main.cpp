// devservice: the local development service. Plays the service's web server for tests and the
// demo; see control_api.h for the /_dev/ interface.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "dev_server.h"
#include "options.h"
#include "repeater.h"

namespace {

using ombrix::devservice::Options;

// Written beside the target and renamed, so that a test polling the file never reads half a line.
bool writePortFile(const std::filesystem::path& path, int port) {
  const auto temporary = std::filesystem::path(path.string() + ".tmp");
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed =
      ombrix::devservice::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::cout << ombrix::devservice::Usage();
    return 0;
  }
  if (!parsed.options) {
    std::cerr << "devservice: " << parsed.error << "\n" << ombrix::devservice::Usage();
    return 2;
  }
  const Options& options = *parsed.options;

  // The signals are taken by a watcher thread with sigtimedwait instead of a handler, so that
  // stopping the server happens in ordinary code. Blocked before any thread starts, so that
  // every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that hangs up mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);

  // The repeater outlives the server, whose dashboard bridges browsers' viewers to it.
  std::optional<ombrix::devservice::Repeater> repeater;
  if (options.repeater) repeater.emplace(*options.repeater);
  ombrix::devservice::DevServer server(options, repeater ? &*repeater : nullptr);
  if (const auto error = server.Bind()) {
    std::cerr << "devservice: " << *error << "\n";
    return 1;
  }
  if (repeater) {
    if (const auto error = repeater->Bind()) {
      std::cerr << "devservice: " << *error << "\n";
      return 1;
    }
  }
  // The port file first: whoever sees the line may rely on the file as well.
  if (!options.portFile.empty() && !writePortFile(options.portFile, server.Port())) {
    std::cerr << "devservice: cannot write " << options.portFile << "\n";
    return 1;
  }
  std::cout << "listening on " << options.listen << ":" << server.Port() << std::endl;
  if (repeater) {
    if (const auto error = repeater->Start()) {
      std::cerr << "devservice: " << *error << "\n";
      return 1;
    }
    std::cout << "repeater: servers on " << repeater->ServerEndpoint() << ", viewers on "
              << repeater->ViewerEndpoint() << std::endl;
  }

  std::atomic<bool> served{false};
  std::thread watcher([&] {
    const timespec tick{0, 100L * 1000 * 1000};
    bool asked = false;
    while (!served) {
      if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) asked = true;
      // Repeated until Serve returns: a stop that lands before the server runs is a no-op.
      if (asked) server.Stop();
    }
  });
  const bool ok = server.Serve();
  served = true;
  watcher.join();
  if (repeater) repeater->Stop();
  return ok ? 0 : 1;
}
