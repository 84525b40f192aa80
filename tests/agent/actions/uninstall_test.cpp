#include "actions/uninstall.h"

#include <string>

#include <gtest/gtest.h>

#include "child_process.h"

namespace ombrix::uninstaller {
namespace {

TEST(UninstallTest, ShortcutFileIsOnePathComponent) {
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"", "Tickets.desktop"},
      {"Chamados", "Chamados.desktop"},
      {"../../etc/passwd", "passwd.desktop"},
      {"$(touch /tmp/x)'\";", "x)'\";.desktop"},
      {"dir/", "dir.desktop"},
      {"/", "Tickets.desktop"},
      {"a b", "a b.desktop"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortcutFile(c.name), c.file) << c.name;
}

// Whatever the inputs hold, bash reads each as one word: the script parses, and assigning the
// inputs runs nothing.
TEST(UninstallTest, InputsReachTheScriptAsData) {
  const ScriptInputs in{.InstallDir = "/opt/$(id)'x",
                        .ProgressLog = "/tmp/log.`id`",
                        .LogDir = "/opt/o'\"; echo hi; '/logs/",
                        .ShortcutFile = "x)'\";$(touch y).desktop"};
  const std::string script = Script(in);
  auto syntax = Exec({"bash", "-n"}, {.input = script});
  ASSERT_TRUE(syntax.ok());
  EXPECT_EQ(syntax->exit_code, 0) << syntax->err;

  // The assignments alone, evaluated: the variables hold the texts exactly.
  std::string head;
  for (const char* var : {"progressLog=", "installDir=", "logDir=", "shortcutFile="}) {
    const auto at = script.find(std::string("\n") + var);
    ASSERT_NE(at, std::string::npos) << var;
    head += script.substr(at + 1, script.find('\n', at + 1) - at);
  }
  head += "printf '%s\\n' \"$progressLog\" \"$installDir\" \"$logDir\" \"$shortcutFile\"\n";
  auto values = Output({"bash", "-c", head});
  ASSERT_TRUE(values.ok()) << values.error().Text();
  EXPECT_EQ(*values, in.ProgressLog + "\n" + in.InstallDir + "\n" + in.LogDir + "\n" +
                         in.ShortcutFile + "\n");
}

}  // namespace
}  // namespace ombrix::uninstaller
