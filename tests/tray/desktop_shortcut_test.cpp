#include "desktop_shortcut.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tray_fixture.h"

namespace ombrix {
namespace {

using testing::kPNGBytes;

TEST(DesktopShortcutRules, BooleanRule) {
  struct Case {
    std::string raw;
    bool want;
  };
  const Case cases[] = {
      {"true", true},     {"\"True\"", true}, {"\"1\"", true},      {"1", true},  {"\"t\"", true},
      {"\"TRUE\"", true}, {"false", false},   {"\"False\"", false}, {"0", false}, {"", false},
      {"null", false},    {"\"yes\"", false}, {"\"tRue\"", false},  {"2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldCreateFromRaw(c.raw), c.want) << c.raw;
}

TEST(DesktopShortcutRules, LauncherText) {
  EXPECT_EQ(LauncherText("Suporte", "/opt/ombrix/assets/favicon.png"),
            "[Desktop Entry]\nName=Suporte\nType=Application\nExec=/usr/bin/ombrix-tray "
            "ticket\nIcon=/opt/ombrix/assets/favicon.png\nTerminal=false");
}

TEST(DesktopShortcutRules, LabelIsCutAndCleaned) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "Tickets"},
      {"Suporte", "Suporte"},
      {"Suporte TI", "Suporte TI"},
      {"../../etc/evil", "evil"},
      {"dir/", "Tickets"},
      {"..", "Tickets"},
      {"Linha\nExec=sair", "LinhaExec=sair"},
      {"Tab\there\r", "Tabhere"},
  };
  for (const auto& c : cases) EXPECT_EQ(LauncherLabel(c.in), c.want) << c.in;
}

TEST(DesktopShortcutRules, OwnLauncherAndLabelChecks) {
  const std::string own = LauncherText("Tickets antigo", "/x.png");
  EXPECT_TRUE(IsOwnLauncher(own));
  EXPECT_TRUE(CarriesLabel(own, "Tickets"));  // a substring test
  EXPECT_FALSE(CarriesLabel(own, "Suporte"));
  EXPECT_FALSE(IsOwnLauncher("[Desktop Entry]\nName=Tickets\nExec=/usr/bin/firefox\n"));
}

class DesktopShortcutTest : public testing::TrayFixture {
 protected:
  void SetUp() override {
    TrayFixture::SetUp();
    WriteFile(paths().AssetsDir + "/favicon.png", kPNGBytes);
  }
  std::string desktop(const std::string& name) { return paths().DesktopDir + "/" + name; }
  std::string ticketURL_ = "http://web/ticket";
};

TEST_F(DesktopShortcutTest, CreatedFromTextTrueAndDeletedWhenAbsent) {
  WriteConf(R"("create_shortcut_on_desktop": "True")");
  DesktopShortcut s([this] { return ticketURL_; });
  s.checkDesktopShortcut();
  const std::string path = desktop("Tickets.desktop");
  EXPECT_EQ(Read(path), LauncherText("Tickets", paths().AssetsDir + "/favicon.png"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755U);

  WriteConf("");
  s.checkDesktopShortcut();
  EXPECT_FALSE(FileExist(path));
}

TEST_F(DesktopShortcutTest, NoLauncherWithoutTicketAddress) {
  WriteConf(R"("create_shortcut_on_desktop": true)");
  ticketURL_.clear();
  DesktopShortcut s([this] { return ticketURL_; });
  s.checkDesktopShortcut();
  EXPECT_FALSE(FileExist(desktop("Tickets.desktop")));
}

TEST_F(DesktopShortcutTest, RenamedOnLabelChange) {
  WriteConf(R"("create_shortcut_on_desktop": true)");
  DesktopShortcut s([this] { return ticketURL_; });
  s.checkDesktopShortcut();
  ASSERT_TRUE(FileExist(desktop("Tickets.desktop")));
  WriteConf(R"("create_shortcut_on_desktop": true, "shortcut_name": "Suporte")");
  s.checkDesktopShortcutName();
  EXPECT_FALSE(FileExist(desktop("Tickets.desktop")));
  EXPECT_NE(Read(desktop("Suporte.desktop")).find("\nName=Suporte\n"), std::string::npos);
  EXPECT_EQ(s.LauncherPath(), desktop("Suporte.desktop"));
}

TEST_F(DesktopShortcutTest, WrongLabelScan) {
  WriteConf(R"("create_shortcut_on_desktop": true, "shortcut_name": "Suporte")");
  WriteFile(desktop("a-old.desktop"), LauncherText("Velho", "/x.png"));
  WriteFile(desktop("b-mine.desktop"), "[Desktop Entry]\nName=Velho\nExec=/usr/bin/firefox\n");
  WriteFile(desktop("c-current.desktop"), LauncherText("Suporte antigo", "/x.png"));
  std::filesystem::create_directories(desktop("d-folder"));
  DesktopShortcut s([this] { return ticketURL_; });
  s.removeWrongDesktopShortcuts();
  EXPECT_FALSE(FileExist(desktop("a-old.desktop")));
  EXPECT_TRUE(FileExist(desktop("b-mine.desktop")));     // user-made, never touched
  EXPECT_TRUE(FileExist(desktop("c-current.desktop")));  // carries the label as a substring
}

TEST_F(DesktopShortcutTest, UnreadableFileStopsTheScan) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  WriteFile(desktop("a.desktop"), "x");
  ::chmod(desktop("a.desktop").c_str(), 0);
  WriteFile(desktop("b.desktop"), LauncherText("Velho", "/x.png"));
  DesktopShortcut s([this] { return ticketURL_; });
  s.removeWrongDesktopShortcuts();
  EXPECT_TRUE(FileExist(desktop("b.desktop")));
}

TEST_F(DesktopShortcutTest, LabelWithLineBreakAddsNoLine) {
  WriteConf(R"("create_shortcut_on_desktop": true, "shortcut_name": "Sup\nExec=evil")");
  DesktopShortcut s([this] { return ticketURL_; });
  s.checkDesktopShortcut();
  const std::string text = Read(desktop("SupExec=evil.desktop"));
  EXPECT_EQ(text, LauncherText("SupExec=evil", paths().AssetsDir + "/favicon.png"));
  EXPECT_EQ(text.find("\nExec=evil"), std::string::npos);
}

TEST_F(DesktopShortcutTest, LinkAtLauncherPathIsReplacedNotFollowed) {
  WriteConf(R"("create_shortcut_on_desktop": true)");
  const std::string target = root_.Path("elsewhere.txt");
  WriteFile(target, "keep me");
  ASSERT_EQ(::symlink(target.c_str(), desktop("Tickets.desktop").c_str()), 0);
  DesktopShortcut s([this] { return ticketURL_; });
  s.checkDesktopShortcut();
  EXPECT_EQ(Read(target), "keep me");
  struct stat st {};
  ASSERT_EQ(::lstat(desktop("Tickets.desktop").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(DesktopShortcutTest, ExistingLauncherKeepsItsMode) {
  WriteConf(R"("create_shortcut_on_desktop": true)");
  WriteFile(desktop("Tickets.desktop"), "old");
  ::chmod(desktop("Tickets.desktop").c_str(), 0700);
  DesktopShortcut s([this] { return ticketURL_; });
  s.checkDesktopShortcut();
  struct stat st {};
  ASSERT_EQ(::stat(desktop("Tickets.desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  EXPECT_TRUE(IsOwnLauncher(Read(desktop("Tickets.desktop"))));
}

}  // namespace
}  // namespace ombrix
