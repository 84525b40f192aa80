// The process list as the dashboard asks for it: ListProcs (reading /proc, naming, JSON text,
// its log line) against a minimal reader of the same files (comm and statm of every process,
// nothing else), first with the machine's own processes, then with 2000 more sleeping ones.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "actions/process_list.h"
#include "bench_root.h"

extern char** environ;

namespace {

// Reads the same two files per process as little code as possible can.
size_t minimalReader() {
  size_t bytes = 0;
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  char path[300];
  char buf[512];
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    for (const char* file : {"comm", "statm"}) {
      std::snprintf(path, sizeof path, "/proc/%s/%s", e->d_name, file);
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) bytes += static_cast<size_t>(n);
      ::close(fd);
    }
  }
  ::closedir(dir);
  return bytes;
}

size_t processCount() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc");
  while (const dirent* e = ::readdir(dir)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
  ::closedir(dir);
  return n;
}

void BM_ListProcs(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string list = ombrix::ListProcs();
    bytes += list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["processes"] = static_cast<double>(processCount());
  state.counters["json_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_MinimalReader(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(minimalReader());
  state.counters["processes"] = static_cast<double>(processCount());
}

void run(const std::string& suffix) {
  benchmark::ClearRegisteredBenchmarks();
  benchmark::RegisterBenchmark(("ListProcs/" + suffix).c_str(), BM_ListProcs)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("MinimalReader/" + suffix).c_str(), BM_MinimalReader)
      ->Unit(benchmark::kMillisecond);
  // A reporter of our own: the library's default one does not survive a second run.
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
}

}  // namespace

static int runBench(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const ombrix::BenchRoot root;

  run("own-processes");

  // 2000 more processes, asleep, each ended by its pid afterwards.
  std::vector<pid_t> sleepers;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "600";
  char* args[] = {sleep_path, seconds, nullptr};
  for (int i = 0; i < 2000; ++i) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, sleep_path, &actions, nullptr, args, environ) != 0) break;
    sleepers.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);

  run("plus-" + std::to_string(sleepers.size()) + "-sleeping");

  for (pid_t pid : sleepers) ::kill(pid, SIGKILL);
  for (pid_t pid : sleepers) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  benchmark::Shutdown();
  return 0;
}

int main(int argc, char** argv) {
  return ombrix::GuardedMain("list_procs_bench", runBench, argc, argv);
}
