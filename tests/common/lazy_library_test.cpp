#include "lazy_library.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dev_service.h"
#include "eventually.h"
#include "http_client.h"
#include "test_root.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether this process maps a file whose name holds part (from /proc/self/maps).
[[maybe_unused]] bool mapped(const std::string& part) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// The threads of this process that wait to close an idle library.
int unloadTimers() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == "ombrix-unload") ++n;
  }
  return n;
}

// Waits until no library of this process waits to be closed (those of earlier tests in the same
// process close within their idle delay), so that the timers counted are the test's own.
bool noTimers() {
  return testing::Eventually([] { return unloadTimers() == 0; }, LazyLibrary::kIdleDelay + 10s);
}

// Start-up and clean-up of a library, in the order they ran.
struct Calls {
  std::mutex mu;
  std::vector<std::string> seen;
  void Add(std::string what) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// With no idle delay the library is opened with the first lease, shared by the leases taken
// meanwhile, and closed with the last one; its start-up and clean-up run once per opening.
TEST(LazyLibrary, OpenWhileLeasedClosedWithTheLastLease) {
  int binds = 0, unbinds = 0;
  const char* (*version)() = nullptr;
  LazyLibrary lib(
      "libcurl.so.4",
      [&](void* handle) {
        ++binds;
        return LazyLibrary::Bind(handle, "curl_version", version);
      },
      [&] { ++unbinds; }, 0ms);
  ASSERT_TRUE(noTimers());
  EXPECT_FALSE(lib.Loaded());
  {
    auto first = lib.Acquire();
    ASSERT_TRUE(first.ok()) << first.error().Text();
    EXPECT_TRUE(lib.Loaded());
    EXPECT_EQ(std::string(version()).rfind("libcurl/", 0), 0u);
    {
      auto second = lib.Acquire();
      ASSERT_TRUE(second.ok());
      EXPECT_EQ(binds, 1);
    }
    EXPECT_TRUE(lib.Loaded()) << "closed while a lease was still held";
    EXPECT_EQ(unbinds, 0);
  }
  EXPECT_FALSE(lib.Loaded());
  EXPECT_EQ(unbinds, 1);
  EXPECT_EQ(unloadTimers(), 0);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer build keeps libraries mapped
  EXPECT_FALSE(mapped("libcurl.so")) << "the library is still mapped after its last lease";
#endif
  // A new lease opens it again.
  ASSERT_TRUE(lib.Acquire().ok());
  EXPECT_EQ(binds, 2);
  EXPECT_EQ(lib.Loads(), 2u);
}

TEST(LazyLibrary, AMissingLibraryOrSymbolIsAnErrorAndLeavesNothingOpen) {
  struct Case {
    std::string soname, symbol, want;
  } cases[] = {
      {"libombrix-nao-existe.so.0", "x", "libombrix-nao-existe.so.0: "},
      {"libcurl.so.4", "curl_nao_existe", "libcurl.so.4: símbolo ausente: curl_nao_existe"},
  };
  ASSERT_TRUE(noTimers());
  for (const auto& c : cases) {
    void (*fn)() = nullptr;
    LazyLibrary lib(c.soname, [&](void* h) { return LazyLibrary::Bind(h, c.symbol.c_str(), fn); });
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failure is not remembered
      auto lease = lib.Acquire();
      ASSERT_FALSE(lease.ok()) << c.soname;
      EXPECT_EQ(lease.error().Text().rfind(c.want, 0), 0u) << lease.error().Text();
      EXPECT_FALSE(lib.Loaded());
    }
    EXPECT_EQ(lib.Loads(), 0u);
    EXPECT_EQ(unloadTimers(), 0) << "a timer for a library that never opened";
  }
}

// A burst of requests maps libcurl once; it stays while they keep coming and goes once none
// came for the idle delay, and so does the one thread that waited for that.
TEST(LazyLibrary, ABurstOfWebRequestsLoadsCurlOnce) {
  testing::TestRoot root;
  testing::DevService dev(root.Root());
  ASSERT_TRUE(dev.Up());
  std::ofstream(dev.Files() + "/a.txt") << "conteúdo";
  LazyLibrary& lib = http::CurlLibrary();
  // Whatever an earlier request left open closes first, so the burst starts from nothing.
  ASSERT_TRUE(noTimers());
  ASSERT_FALSE(lib.Loaded());
  constexpr auto kDelay = 1500ms;
  lib.SetIdleDelay(kDelay);
  const size_t before = lib.Loads();
  std::optional<bool> loaded_during;
  HttpRequest request{.url = dev.Url() + "/a.txt", .sink = [&](std::string_view) {
                        loaded_during = lib.Loaded();
                        return true;
                      }};
  Clock::time_point last_started;
  for (int i = 0; i < 20; ++i) {
    last_started = Clock::now();
    auto r = http::Do(request);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->StatusCode, 200);
    ASSERT_TRUE(loaded_during.has_value());
    EXPECT_TRUE(*loaded_during);
    EXPECT_TRUE(mapped("libcurl.so.4")) << "unmapped between two requests, after " << i + 1;
  }
  EXPECT_EQ(lib.Loads(), before + 1) << "libcurl was loaded more than once for the burst";
  EXPECT_TRUE(lib.Loaded());
  // The timer's thread names itself once it runs.
  EXPECT_TRUE(testing::Eventually([] { return unloadTimers() == 1; }, kDelay))
      << "no timer waits to close the library";

  ASSERT_TRUE(testing::Eventually([&] { return !lib.Loaded(); }, kDelay + 10s));
  EXPECT_GE(Clock::now() - last_started, kDelay) << "closed before the idle delay passed";
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer build keeps libraries mapped
  EXPECT_FALSE(mapped("libcurl.so")) << "the library is still mapped after the idle delay";
#endif
  EXPECT_TRUE(testing::Eventually([] { return unloadTimers() == 0; }))
      << "the timer outlived the library";
  // The next request opens it again.
  ASSERT_TRUE(http::Do(request).ok());
  EXPECT_EQ(lib.Loads(), before + 2);
}

// A lease asked for while the library is being closed waits for the clean-up to end and opens
// the library again: never a lease on a library whose clean-up ran.
TEST(LazyLibrary, ALeaseDuringTheUnloadWaitsAndReloads) {
  Calls calls;
  std::mutex mu;
  std::condition_variable cv;
  bool unloading = false, acquiring = false;
  const char* (*version)() = nullptr;
  LazyLibrary lib(
      "libcurl.so.4",
      [&](void* handle) {
        calls.Add("bind");
        return LazyLibrary::Bind(handle, "curl_version", version);
      },
      [&] {
        calls.Add("unbind");
        std::unique_lock lock(mu);
        unloading = true;
        cv.notify_all();
        // Held until the other thread is on its way into Acquire, and a little longer.
        cv.wait_for(lock, 10s, [&] { return acquiring; });
        lock.unlock();
        std::this_thread::sleep_for(100ms);
        version = nullptr;  // what a clean-up leaves behind
        calls.Add("unbind done");
      },
      50ms);
  ASSERT_TRUE(lib.Acquire().ok());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return unloading; })) << "the idle library stayed";
  }
  std::string during;
  std::optional<LazyLibrary::Lease> held;  // kept until the checks are done
  std::thread other([&] {
    {
      std::lock_guard lock(mu);
      acquiring = true;
      cv.notify_all();
    }
    auto lease = lib.Acquire();
    if (!lease.ok()) {
      during = lease.error().Text();
      return;
    }
    held.emplace(std::move(lease).value());
    calls.Add("leased");
    during = version != nullptr ? version() : "no symbols under the lease";
  });
  other.join();
  EXPECT_EQ(during.rfind("libcurl/", 0), 0u) << during;
  EXPECT_EQ(calls.Seen(),
            (std::vector<std::string>{"bind", "unbind", "unbind done", "bind", "leased"}));
  EXPECT_EQ(lib.Loads(), 2u);
}

// Destroying a library that waits for its idle delay closes it at once and ends its timer.
TEST(LazyLibrary, DestroyedWhileIdleClosesWithoutWaitingForTheDelay) {
  ASSERT_TRUE(noTimers());
  int unbinds = 0;
  {
    LazyLibrary lib(
        "libcurl.so.4", [](void*) { return Error(); }, [&] { ++unbinds; }, 1h);
    ASSERT_TRUE(lib.Acquire().ok());
    EXPECT_TRUE(lib.Loaded());
    EXPECT_EQ(unbinds, 0);
  }
  EXPECT_EQ(unbinds, 1);
  EXPECT_TRUE(testing::Eventually([] { return unloadTimers() == 0; }));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_FALSE(mapped("libcurl.so"));
#endif
}

}  // namespace
}  // namespace ombrix
