#include "process.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(Process, ExitStatusesAndOutput) {
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    int signal;
    std::string out, err, state;
  } cases[] = {
      {{"sh", "-c", "printf out; printf err >&2"}, 0, 0, "out", "err", "exit status 0"},
      {{"sh", "-c", "exit 3"}, 3, 0, "", "", "exit status 3"},
      {{"sh", "-c", "kill -9 $$"}, -1, 9, "", "", "signal: killed"},
  };
  for (const auto& c : cases) {
    auto r = Exec(c.argv);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->StateText(), c.state);
  }
}

TEST(Process, MissingProgram) {
  auto r = Exec({"ombrix-no-such-program"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("executable file not found"), std::string::npos);
}

TEST(Process, TimeoutKillsTheChild) {
  auto r = Exec({"sh", "-c", "echo started; exec sleep 30"}, {.timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, 9);
  EXPECT_EQ(r->out, "started\n");
}

TEST(Process, TimeoutAlsoBoundsAChildThatClosedItsOutput) {
  auto r = Exec({"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, {.timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
}

TEST(Process, OutputIsBoundedAndInputIsFed) {
  auto r = Exec({"sh", "-c", "head -c 100000 /dev/zero"}, {.max_output = 1000});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->exit_code, 0);
  const std::string big(300000, 'x');
  auto cat = Exec({"cat"}, {.input = big});
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->out, big);
}

TEST(Process, OutputHelper) {
  EXPECT_EQ(Output({"echo", "hi"}).value(), "hi\n");
  auto failed = Output({"false"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "exit status 1");
}

TEST(Process, SignalNames) {
  EXPECT_EQ(SignalName(15), "terminated");
  EXPECT_EQ(SignalName(2), "interrupt");
  EXPECT_EQ(SignalName(9), "killed");
}

}  // namespace
}  // namespace ombrix
