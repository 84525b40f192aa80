/*
 * Checks how external programs are run with a time limit and how their outcome is reported. Small
 * shell scripts placed on the search path by FakePath stand in for the real tools. Both calls
 * return the output or an error, but RunCommandBounded puts the program's own output into the
 * error text.
 */
#include "inventory/run_tool.h"

#include <gtest/gtest.h>

#include "fake_path.h"
#include "test_root.h"

namespace ombrix::inventory {
namespace {

using namespace std::chrono_literals;

TEST(InventoryRunTool, OutputOrExitStatus) {
  testing::FakePath fake(::testing::TempDir() + "/fake-tools");
  fake.Program("fine", "echo ok\n");
  fake.Program("broken", "echo parcial; echo ruim >&2; exit 3\n");
  const ToolRunner tools{};
  auto ok = tools.RunTool({"fine"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "ok\n");
  auto bad = tools.RunTool({"broken"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "exit status 3");
  auto cmd = tools.RunCommandBounded({"broken"});
  ASSERT_FALSE(cmd.ok());
  // Standard output, error output and status are joined with spaces; the line ends of the two
  // outputs stay, hence "parcial\n ruim\n exit status 3".
  EXPECT_EQ(cmd.error().Text(), "parcial\n ruim\n exit status 3");
  EXPECT_FALSE(tools.RunTool({"nao-existe-aqui"}).ok());
}

TEST(InventoryRunTool, AHangingProgramIsKilledAtItsLimit) {
  testing::TestRoot root;
  testing::FakePath fake(::testing::TempDir() + "/fake-hang");
  // exec lets sleep take over the shell's process, so killing that one process leaves no sleeping
  // child.
  fake.Program("smartctl", "exec sleep 30\n");
  const ToolRunner tools{};
  const auto start = std::chrono::steady_clock::now();
  auto r = tools.RunCommandBounded({"smartctl", "-H", "/dev/sda"}, 300ms);
  // Ten seconds is far above the 300ms limit for slow machines, yet well below the 30 seconds of
  // the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("smartctl encerrado após o tempo limite de 300ms"),
            std::string::npos)
      << r.error().Text();
  EXPECT_NE(root.TodayLog().find("Programa externo do inventário travado: "), std::string::npos);
  auto t = tools.RunTool({"smartctl"}, 200ms);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "smartctl encerrado após o tempo limite de 200ms");
}

TEST(InventoryRunTool, TheLimitIsTenMinutes) {
  EXPECT_EQ(kToolTimeLimit, std::chrono::minutes(10));
}

TEST(InventoryRunTool, TheObserverSeesEveryRun) {
  testing::FakePath fake(::testing::TempDir() + "/fake-observed");
  fake.Program("fine", "echo ok\n");
  std::vector<std::string> seen;
  const ToolRunner tools([&](const std::vector<std::string>& argv, std::chrono::nanoseconds took) {
    seen.push_back(argv[0]);
    EXPECT_GT(took.count(), 0);
  });
  [[maybe_unused]] auto r = tools.RunTool({"fine"});
  EXPECT_EQ(seen, std::vector<std::string>{"fine"});
}

}  // namespace
}  // namespace ombrix::inventory
