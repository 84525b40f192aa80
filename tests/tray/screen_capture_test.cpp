#include "screen_capture.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "dbus_bus.h"
#include "test_root.h"

namespace ombrix {
namespace {

constexpr const char kNotActive[] =
    "Não é possível tirar o PrintScreen pois o usuário não está ativo no momento";
constexpr const char kCaptureFailed[] = "Erro ao obter o PrintScreen do equipamento";

TEST(ClipToRootTest, TheScreenIsCutToTheRootWindow) {
  struct Case {
    ScreenRect screen;
    int rootW, rootH;
    std::optional<ScreenRect> want;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1920, 1080}, 1920, 1080, ScreenRect{0, 0, 1920, 1080}},
      {{0, 0, 1920, 1080}, 3200, 1080, ScreenRect{0, 0, 1920, 1080}},  // first of two
      {{1920, 0, 1280, 1024}, 3200, 1080, ScreenRect{1920, 0, 1280, 1024}},
      {{0, 0, 2560, 1440}, 1920, 1080, ScreenRect{0, 0, 1920, 1080}},  // larger than the root
      {{-100, -50, 800, 600}, 1920, 1080, ScreenRect{0, 0, 700, 550}},
      {{1900, 1000, 100, 100}, 1920, 1080, ScreenRect{1900, 1000, 20, 80}},
      {{2000, 0, 100, 100}, 1920, 1080, std::nullopt},  // wholly outside
      {{0, 0, 0, 0}, 1920, 1080, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClipToRoot(c.screen, c.rootW, c.rootH), c.want)
        << c.screen.width << "x" << c.screen.height << "+" << c.screen.x << "+" << c.screen.y;
  }
}

// Sets or removes environment variables for one scope.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SessionKindTest, WaylandByTheSessionTypeOrTheWaylandDisplay) {
  struct Case {
    const char* type;
    const char* wayland;
    bool want;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, false},  {"x11", nullptr, false},      {"wayland", nullptr, true},
      {"tty", "wayland-0", true}, {nullptr, "wayland-1", true}, {"x11", "", false},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.Set("XDG_SESSION_TYPE", c.type);
    env.Set("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(IsWaylandSession(), c.want)
        << (c.type ? c.type : "-") << " " << (c.wayland ? c.wayland : "-");
  }
}

std::string decodeBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "";
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Four flat quadrants, so the thumbnail's colour far from the borders is known exactly.
constexpr uint32_t kQuadrants[4] = {0xd02010, 0x10c020, 0x2030e0, 0xf0f0f0};

RgbImage quadrantPicture(int w, int h) {
  RgbImage image{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t c = kQuadrants[(y >= h / 2) * 2 + (x >= w / 2)];
      uint8_t* o = &image.rgb[(static_cast<size_t>(y) * w + x) * 3];
      o[0] = c >> 16 & 0xff;
      o[1] = c >> 8 & 0xff;
      o[2] = c & 0xff;
    }
  }
  return image;
}

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Up());
    std::filesystem::create_directories(folder_);
    auto png = EncodePNG(quadrantPicture(370, 250));
    ASSERT_TRUE(png.ok());
    std::ofstream(picture_, std::ios::binary) << *png;
  }

  bool startPortal(const std::string& mode) {
    return bus_.StartService(
        {"/usr/bin/python3", std::string(OMBRIX_TESTS_DIR) + "/support/portal_standin.py",
         bus_.Address(), mode, picture_, folder_},
        "org.freedesktop.portal.Desktop");
  }
  size_t filesLeft() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder_),
                                             std::filesystem::directory_iterator()));
  }
  Screenshooter waylandShooter(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return Screenshooter(Screenshooter::Options{
        .wayland = true, .portal = {bus_.Address(), timeout}, .trayUser = ::getuid()});
  }

  testing::TestRoot root_;
  // No login manager on this bus: the active-user lookup falls back to this process's user.
  testing::PrivateSystemBus bus_{root_.Root()};
  const std::string picture_ = root_.Path("known.png");
  const std::string folder_ = root_.Path("Pictures");
};

TEST_F(PortalTest, ThePictureItNamesIsReadAndRemoved) {
  ASSERT_TRUE(startPortal("answer"));
  auto shot = PortalScreenshot({bus_.Address(), std::chrono::seconds(5)});
  ASSERT_TRUE(shot.ok()) << shot.error().Text();
  ASSERT_EQ(shot->width, 370);
  ASSERT_EQ(shot->height, 250);
  EXPECT_EQ(shot->pixels[0] & 0xffffff, kQuadrants[0]);
  EXPECT_EQ(shot->pixels[369] & 0xffffff, kQuadrants[1]);
  EXPECT_EQ(shot->pixels[249 * 370] & 0xffffff, kQuadrants[2]);
  EXPECT_EQ(shot->pixels[249 * 370 + 369] & 0xffffff, kQuadrants[3]);
  EXPECT_EQ(filesLeft(), 0u);
  // The non-interactive form was asked for.
  EXPECT_NE(root_.ReadText("mock-0.log").find("Screenshot interactive=False"), std::string::npos);
}

TEST_F(PortalTest, AWaylandSessionGetsTheThumbnailOfThePortalsPicture) {
  ASSERT_TRUE(startPortal("answer"));
  auto shooter = waylandShooter();
  for (int round = 0; round < 2; ++round) {
    auto text = shooter.Take();
    ASSERT_TRUE(text.ok()) << text.error().Text();
    auto png = DecodePNG(decodeBase64(*text));
    ASSERT_TRUE(png.ok()) << png.error().Text();
    ASSERT_EQ(png->width, 185);
    ASSERT_EQ(png->height, 125);
    // Far from the quadrants' borders the colour is the quadrant's.
    EXPECT_EQ(png->pixels[20 * 185 + 20] & 0xffffff, kQuadrants[0]);
    EXPECT_EQ(png->pixels[20 * 185 + 165] & 0xffffff, kQuadrants[1]);
    EXPECT_EQ(png->pixels[105 * 185 + 20] & 0xffffff, kQuadrants[2]);
    EXPECT_EQ(png->pixels[105 * 185 + 165] & 0xffffff, kQuadrants[3]);
  }
  EXPECT_EQ(filesLeft(), 0u);
}

TEST_F(PortalTest, RefusalSilenceAndAbsenceAreErrorsNeverAPicture) {
  struct Case {
    const char* mode;  // nullptr: no portal at all
    const char* wants;
  };
  const std::vector<Case> cases = {
      {nullptr, "nenhum portal do desktop"},
      {"fail", "NotAllowed"},
      {"refuse", "resposta 2"},
      {"cancel", "resposta 1"},
      {"silent", "não respondeu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "absent");
    testing::TestRoot root;
    testing::PrivateSystemBus bus(root.Root());
    if (c.mode) {
      ASSERT_TRUE(bus.StartService(
          {"/usr/bin/python3", std::string(OMBRIX_TESTS_DIR) + "/support/portal_standin.py",
           bus.Address(), c.mode, picture_, folder_},
          "org.freedesktop.portal.Desktop"));
    }
    Screenshooter shooter(
        Screenshooter::Options{.wayland = true,
                               .portal = {bus.Address(), std::chrono::milliseconds(400)},
                               .trayUser = ::getuid()});
    auto text = shooter.Take();
    ASSERT_FALSE(text.ok());
    EXPECT_NE(text.error().Text().find(c.wants), std::string::npos) << text.error().Text();
    const std::string log = root.TodayLog();
    EXPECT_NE(log.find(kCaptureFailed), std::string::npos) << log;
    EXPECT_NE(log.find(c.wants), std::string::npos) << log;
    if (c.mode && std::string(c.mode) == "silent") {
      // The abandoned request is closed at the portal.
      EXPECT_NE(root.ReadText("mock-0.log").find("Close"), std::string::npos);
    }
  }
  EXPECT_EQ(filesLeft(), 0u);
}

class ActiveUserCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.StartMock("logind", "org.freedesktop.login1")); }
  void activeSession(uint32_t uid, const std::string& name) {
    std::string path;
    bus_.Proxy("org.freedesktop.login1", "/org/freedesktop/login1")
        ->callMethod("AddSession")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string("c1"), std::string("seat0"), uid, name, true)
        .storeResultsTo(path);
  }
  // An X display that cannot exist, so a shooter that passes the check fails at the capture.
  Screenshooter shooter(uid_t tray_user) {
    return Screenshooter(
        Screenshooter::Options{.display = ":31999", .wayland = false, .trayUser = tray_user});
  }

  testing::TestRoot root_;
  testing::PrivateSystemBus bus_{root_.Root()};
};

TEST_F(ActiveUserCheckTest, ATrayOfAnotherUserIsRefusedWithoutALogLine) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  activeSession(nobody->pw_uid, "nobody");
  auto text = shooter(0).Take();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Text(), kNotActive);
  EXPECT_EQ(root_.TodayLog().find(kNotActive), std::string::npos);
  EXPECT_EQ(root_.TodayLog().find(kCaptureFailed), std::string::npos);
}

TEST_F(ActiveUserCheckTest, TheActiveUsersTrayGoesOnToTheCapture) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  activeSession(nobody->pw_uid, "nobody");
  auto text = shooter(nobody->pw_uid).Take();
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().Text().find("não foi possível abrir o display"), std::string::npos)
      << text.error().Text();
  EXPECT_NE(root_.TodayLog().find(kCaptureFailed), std::string::npos);
}

TEST_F(ActiveUserCheckTest, NoActiveSessionLeavesTheTrayUsersOwnAnswer) {
  // Nobody on seat0: the lookup falls back to the tray's own user, who passes.
  auto text = shooter(::getuid()).Take();
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().Text(), kNotActive);
  EXPECT_NE(root_.TodayLog().find(kCaptureFailed), std::string::npos);
}

}  // namespace
}  // namespace ombrix
