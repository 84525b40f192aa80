// A full forced inventory cycle against the development service: its wall and CPU time beside
// the sum of the outside programs' own run times (smartctl, sensors, dmidecode, ip, apt or
// yum, x11vnc) measured in the same run, and the time of each collector.
//
//   inventory_cycle_bench [RUNS]
//
// The goals: the cycle takes at most 1.1 times what its outside programs take together, and the
// agent's own CPU time is at most 0.05 s per cycle. Each run starts as a cycle of the running
// agent does, hours after the last one: with the web client and SQLite closed, so it pays for
// loading them once.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child_process.h"
#include "database.h"
#include "http_client.h"
#include "inventory/cycle.h"
#include "inventory/hardware/hardware.h"
#include "inventory/run_tool.h"
#include "inventory/system/system.h"
#include "lazy_library.h"
#include "log.h"
#include "settings.h"

namespace {

using namespace ombrix;
using Clock = std::chrono::steady_clock;

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct ToolTimes {
  std::mutex mu;
  std::map<std::string, double> byProgram;
  double total = 0;
  void reset() {
    std::lock_guard lock(mu);
    byProgram.clear();
    total = 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  char tmpl[] = "/tmp/ombrix-inventory-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  std::filesystem::create_directories(root + "/etc");
  std::filesystem::create_directories(root + "/logs");
  auto dev = ChildProcess::Start(OMBRIX_DEVSERVICE_PATH,
                                 {OMBRIX_DEVSERVICE_PATH, "--listen", "127.0.0.1", "--port", "0",
                                  "--files", root, "--port-file", root + "/port"});
  if (!dev.ok()) {
    std::fprintf(stderr, "devservice: %s\n", dev.error().Text().c_str());
    return 1;
  }
  int port = 0;
  for (int i = 0; i < 400 && port == 0; ++i) {
    std::ifstream(root + "/port") >> port;
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (port == 0) {
    std::fprintf(stderr, "devservice did not start\n");
    [[maybe_unused]] Error e = dev->Signal(SIGKILL);
    return 1;
  }
  // log_level 4: the agent's default, so the figures are those of a customer's machine.
  std::ofstream(root + "/etc/conf.json") << fmt::format(
      R"({{"host": "127.0.0.1", "port": {}, "ssl": false, "client_id": 5, "org_id": 3, "token": "t",
          "id": 17, "uuid": "abc", "log_level": 4}})",
      port);
  SetPaths(MakePaths(root, Program::Agent));
  InitLog("ombrix-agent", 0644);
  StartLog();
  if (!OpenDB(DBAccess::ReadWrite).ok() || !CreateTables().ok()) {
    std::fprintf(stderr, "database below %s cannot be opened\n", root.c_str());
    return 1;
  }
  ToolTimes tools;
  const inventory::Sources sources = inventory::TakeStartupSources(inventory::ToolRunner(
      [&](const std::vector<std::string>& args, std::chrono::nanoseconds took) {
        std::lock_guard lock(tools.mu);
        const std::string name = std::filesystem::path(args.at(0)).filename().string();
        tools.byProgram[name] += seconds(took);
        tools.total += seconds(took);
      }));

  std::printf("inventory cycle, forced, against the development service (%d runs)\n", runs);
  std::vector<double> walls, ratios, selfs;
  for (int r = 0; r < runs; ++r) {
    const auto closing = Clock::now();
    while ((http::CurlLibrary().Loaded() || SqliteLibrary().Loaded()) &&
           Clock::now() - closing < LazyLibrary::kIdleDelay + std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (http::CurlLibrary().Loaded() || SqliteLibrary().Loaded()) {
      std::fprintf(stderr, "the libraries of the last run stayed loaded\n");
    }
    tools.reset();
    const double self0 = cpuSeconds(RUSAGE_SELF), kids0 = cpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = Clock::now();
    inventory::Do(sources, true);
    const double wall = seconds(Clock::now() - t0);
    const double self = cpuSeconds(RUSAGE_SELF) - self0, kids = cpuSeconds(RUSAGE_CHILDREN) - kids0;
    std::string detail;
    for (const auto& [name, s] : tools.byProgram) detail += fmt::format(" {} {:.3f}", name, s);
    std::printf(
        "run %d: wall %.3f s, CPU %.3f s (agent %.3f + programs %.3f); programs' own run times "
        "%.3f s:%s; "
        "cycle / programs = %.2f\n",
        r + 1, wall, self + kids, self, kids, tools.total, detail.c_str(),
        tools.total > 0 ? wall / tools.total : 0.0);
    walls.push_back(wall);
    selfs.push_back(self);
    ratios.push_back(tools.total > 0 ? wall / tools.total : 0.0);
  }
  std::sort(walls.begin(), walls.end());
  std::sort(ratios.begin(), ratios.end());
  std::sort(selfs.begin(), selfs.end());
  const double ratio = ratios[ratios.size() / 2], self = selfs[selfs.size() / 2];
  std::printf(
      "median: wall %.3f s, cycle / programs %.2f (goal <= 1.10): %s; agent CPU %.3f s (goal <= "
      "0.050): %s\n",
      walls[walls.size() / 2], ratio, ratio <= 1.1 ? "met" : "NOT met", self,
      self <= 0.05 ? "met" : "NOT met");

  // Where the time goes: each collector alone, forced.
  namespace hw = inventory::hardware;
  namespace sys = inventory::system;
  const inventory::ToolRunner& run = sources.tools;
  const std::vector<std::pair<const char*, std::function<void()>>> collectors = {
      {"RATools", [&] { sys::RATools(run, true); }},
      {"Update", [&] { sys::Update(run, true); }},
      {"OS", [&] { sys::OS(sources.os, true); }},
      {"Network", [&] { hw::Network(run, true); }},
      {"Disk", [] { hw::Disk(true); }},
      {"Info", [] { hw::Info(true); }},
      {"Video", [] { hw::Video(true); }},
      {"Sound", [] { hw::Sound(true); }},
      {"Smart", [&] { hw::Smart(run, true); }},
      {"Manufacturer", [&] { hw::Manufacturer(sources.machine, true); }},
      {"Board", [&] { hw::Board(sources.machine, true); }},
      {"CPU", [&] { hw::CPU(run, true); }},
      {"Memory", [&] { hw::Memory(run, sources.machine, true); }}};
  std::printf("collectors:");
  for (const auto& [name, fn] : collectors) {
    const auto t0 = Clock::now();
    fn();
    std::printf(" %s %.3f", name, seconds(Clock::now() - t0));
  }
  std::printf(" (s)\n");

  CloseDB();
  [[maybe_unused]] Error e = dev->Signal(SIGTERM);
  dev->WaitUntil(Clock::now() + std::chrono::seconds(5));
  std::filesystem::remove_all(root);
  return 0;
}
