#include "notification.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "fake_path.h"
#include "tray_fixture.h"

namespace ombrix::notification {
namespace {

// The session bus cannot be reached: the command-line notifiers take over.
class NotificationFallbackTest : public testing::TrayFixture {
 protected:
  void SetUp() override {
    TrayFixture::SetUp();
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (old != nullptr) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root_.Path("no-bus")).c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(NotificationFallbackTest, NotifySendGetsTitleBodyAndIcon) {
  WriteConf(R"("icon_url": "brand.png")");
  testing::FakePath path(root_.Path("bin"));
  const std::string record = root_.Path("record");
  path.Program("notify-send", "printf '%s|' \"$@\" > " + record + "\n");
  ASSERT_TRUE(Dispatch("Aviso", "Olá, mundo").ok());
  EXPECT_EQ(Read(record), "Aviso|Olá, mundo|-i|" + paths().AssetsDir + "/brand.png|");
}

TEST_F(NotificationFallbackTest, SwNotifySendIsPreferred) {
  testing::FakePath path(root_.Path("bin"));
  const std::string record = root_.Path("record");
  path.Program("sw-notify-send", "echo sw > " + record + "\n");
  path.Program("notify-send", "echo plain > " + record + "\n");
  ASSERT_TRUE(Dispatch("", "corpo").ok());
  EXPECT_EQ(Read(record), "sw\n");
}

TEST_F(NotificationFallbackTest, NotifierFailureIsTheResult) {
  testing::FakePath path(root_.Path("bin"), false);
  path.Program("notify-send", "exit 3\n");
  Error err = Dispatch("t", "b");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "exit status 3");
}

}  // namespace
}  // namespace ombrix::notification
