// Stopping a tool's children: asked first, killed after the grace period, and only those of the
// set.
#include "tools/child_set.h"

#include <csignal>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ombrix {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<ChildProcess> startShell(const std::string& script) {
  auto child = ChildProcess::Start("/bin/sh", {"sh", "-c", script});
  EXPECT_TRUE(child.ok()) << child.error().Text();
  return std::make_shared<ChildProcess>(std::move(child.value()));
}

TEST(ChildSetStopAll, AsksEachRunningChildAndKillsWhatOutlivesTheGracePeriod) {
  // One that ends when asked, one that ignores the request (it says so once the trap is set).
  const auto polite = startShell("exec sleep 30");
  const auto stubborn = startShell("trap '' TERM; echo ready; while :; do sleep 1; done");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (stubborn->Snapshot().out.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(stubborn->Snapshot().out, "ready\n");
  ChildSet set;
  set.Add(polite);
  set.Add(stubborn);

  std::vector<pid_t> announced;
  set.StopAll(
      {.signal = SIGTERM,
       .grace = 300ms,
       .announce = [&](const ChildProcess& child) { announced.push_back(child.Pid()); },
       .failed = [](const ChildProcess&, const Error& err) { ADD_FAILURE() << err.Text(); }});

  // Both are gone when it returns: the first by the request, the second by the kill.
  EXPECT_EQ(announced, (std::vector<pid_t>{polite->Pid(), stubborn->Pid()}));
  ASSERT_TRUE(polite->WaitUntil(std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(stubborn->WaitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(polite->Snapshot().signal, SIGTERM);
  EXPECT_EQ(stubborn->Snapshot().signal, SIGKILL);
  EXPECT_TRUE(set.Running().empty());
}

}  // namespace
}  // namespace ombrix
