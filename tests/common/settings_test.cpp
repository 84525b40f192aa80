#include "settings.h"

#include <gtest/gtest.h>

namespace ombrix {
namespace {

TEST(Settings, AgentPathsKeepTheDoubleSlashes) {
  const Paths p = MakePaths("/opt/ombrix", Program::Agent);
  EXPECT_EQ(p.ConfFile, "/opt/ombrix/etc/conf.json");
  EXPECT_EQ(p.DependenciesDir, "/opt/ombrix/dependencies");
  EXPECT_EQ(p.DataDir, "/opt/ombrix/data/");
  EXPECT_EQ(p.LogDir, "/opt/ombrix/logs/");
  EXPECT_EQ(p.ScriptsDir, "/opt/ombrix/data//scripts/");
  EXPECT_EQ(p.DownloadsDir, "/opt/ombrix/data//downloads/");
  EXPECT_EQ(p.RunDir, "/opt/ombrix/run");
  EXPECT_EQ(p.SocketFile, "/opt/ombrix/run/ombrix.sock");
  EXPECT_EQ(p.AssetsDir, "/opt/ombrix/assets");
  EXPECT_EQ(p.ConfirmDir, "/opt/ombrix/bin/confirm");
  EXPECT_EQ(p.ConfirmFile, "/opt/ombrix/bin/confirm/omconfirm");
  EXPECT_EQ(p.MessengerFile, "/opt/ombrix/dependencies/ommessenger.AppImage");
  EXPECT_EQ(p.MessengerVersionFile, "/opt/ombrix/dependencies/ommessenger.AppImage.version");
  EXPECT_EQ(p.TrayFile, "/opt/ombrix/bin/tray/ombrix-tray");
}

TEST(Settings, ProgramsDifferInAFewPaths) {
  const Paths tray = MakePaths("/opt/ombrix", Program::Tray);
  EXPECT_EQ(tray.MessengerFile, "/opt/ombrix/dependencies/ommessenger.AppImage");
  EXPECT_EQ(tray.MessengerVersionFile, "");
  EXPECT_EQ(tray.TrayFile, "");
  const Paths confirm = MakePaths("/opt/ombrix", Program::Confirm);
  EXPECT_EQ(confirm.DependenciesDir, "/opt/ombrix/dependencies/");
  EXPECT_EQ(confirm.AssetsDir, "/opt/ombrix/assets/");
  EXPECT_EQ(confirm.MessengerFile, "");
}

TEST(Settings, DesktopFolderFile) {
  const std::string home = "/home/ana";
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"", "/home/ana/Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/Área de Trabalho\"\n", "/home/ana/Área de Trabalho"},
      {"XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"$HOME/B\"\n", "/home/ana/B"},
      {"# XDG_DESKTOP_DIR=\"$HOME/C\"\n XDG_DESKTOP_DIR=\"$HOME/D\"\n", "/home/ana/Desktop"},
      {"XDG_DESKTOP_DIR\n", "/home/ana/Desktop"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"/srv/mesa\"", "/srv/mesa"},
      // Only the first $HOME is replaced, and a third piece after another "=" is dropped.
      {"XDG_DESKTOP_DIR=\"$HOME/$HOME\"\n", "/home/ana/$HOME"},
      {"XDG_DESKTOP_DIR=\"$HOME/x=y\"\n", "/home/ana/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopDirFromUserDirs(c.content, home, home + "/Desktop"), c.want) << c.content;
  }
}

TEST(Settings, UserPathsFromHome) {
  Paths p = MakePaths("/opt/ombrix", Program::Agent);
  FillUserPaths(p, "/nonexistent-home", Program::Agent);
  EXPECT_EQ(p.DesktopDir, "/nonexistent-home/Desktop");
  EXPECT_EQ(p.UserConfDir, "/nonexistent-home/.config/ombrix/etc");
  EXPECT_EQ(p.UserConfFile, "/nonexistent-home/.config/ombrix/etc/conf.json");
}

}  // namespace
}  // namespace ombrix
