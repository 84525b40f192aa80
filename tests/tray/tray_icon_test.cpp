#include "tray_icon.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "tray_fixture.h"

namespace ombrix::icon {
namespace {

using testing::kPNGBytes;

TEST(Whitelabel, SchemeRemovedOrDefault) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"https://suporte.example.com", "suporte.example.com"},
      {"http://suporte.example.com/", "suporte.example.com/"},
      {"https://suporte.example.com/app", "suporte.example.com/app"},
      {"ftp://suporte.example.com", "ftp://suporte.example.com"},
      {"suporte.example.com", "suporte.example.com"},
      {"", build::kDefaultHost},
      {"https://", build::kDefaultHost},
  };
  for (const auto& c : cases) {
    ConfData conf;
    conf.WhitelabelURL = c.url;
    EXPECT_EQ(WhitelabelOf(conf), c.want) << c.url;
  }
}

TEST(TrayIconNames, IconFileNameIsTheLastComponent) {
  struct Case {
    std::string icon_url;
    std::string want;
  };
  const Case cases[] = {
      {"", "favicon.png"},
      {"brand.png", "brand.png"},
      {"https://cdn.example/icons/brand.png", "brand.png"},
      {"../../etc/passwd", "passwd"},
      {"dir/", "favicon.png"},
      {"..", "favicon.png"},
  };
  for (const auto& c : cases) {
    ConfData conf;
    conf.IconURL = c.icon_url;
    EXPECT_EQ(IconFileName(conf), c.want) << c.icon_url;
  }
}

TEST(TrayIconNames, DownloadAddressEscapesItsParameters) {
  EXPECT_EQ(WhitelabelIconURL("http://s", "a b&c=d", "x#y.png"),
            "http://s/equipment/whitelabel_icon?token=a+b%26c%3Dd&icon=x%23y.png");
}

TEST(TrayIconNames, PNGCheck) {
  EXPECT_EQ(NotPNGReason(kPNGBytes), "");
  EXPECT_NE(NotPNGReason(""), "");
  EXPECT_NE(NotPNGReason("<html>not found</html>"), "");
}

TEST(TrayIconNames, ReplaceWithRegex) {
  EXPECT_EQ(ReplaceWithRegex("https://a/https://b", "^http(s?)://"), "a/https://b");
  EXPECT_EQ(ReplaceWithRegex("aXbXc", "X"), "abc");
}

class TrayIconTest : public testing::TrayFixture {};

TEST_F(TrayIconTest, DefaultIcon) {
  EXPECT_FALSE(GetDefaultTrayIconFile().ok());
  WriteFile(paths().AssetsDir + "/favicon.png", kPNGBytes);
  auto bytes = GetDefaultTrayIconFile();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(), kPNGBytes);
}

TEST_F(TrayIconTest, BrandedIconDownloadedOnceWhenMissing) {
  WriteConf(R"("icon_url": "brand.png")");
  WriteFile(service_->Files() + "/equipment/whitelabel_icon/brand.png", kPNGBytes + "brand");
  auto icon = GetTrayIconFile();
  ASSERT_TRUE(icon.ok()) << icon.error().Text();
  EXPECT_EQ(icon->name, "brand.png");
  EXPECT_EQ(icon->bytes, kPNGBytes + "brand");
  EXPECT_EQ(Read(paths().AssetsDir + "/brand.png"), kPNGBytes + "brand");
  ASSERT_TRUE(GetTrayIconFile().ok());
  const Json requests = service_->Requests();
  int downloads = 0;
  for (const auto& r : requests) {
    if (r["path"] == "/equipment/whitelabel_icon") {
      ++downloads;
      EXPECT_EQ(r["target"], "/equipment/whitelabel_icon?token=org+tok%26x&icon=brand.png");
    }
  }
  EXPECT_EQ(downloads, 1);
}

TEST_F(TrayIconTest, FailedDownloadFallsBackToDefault) {
  WriteConf(R"("icon_url": "missing.png")");
  WriteFile(paths().AssetsDir + "/favicon.png", kPNGBytes);
  auto icon = GetTrayIconFile();
  ASSERT_TRUE(icon.ok());
  EXPECT_EQ(icon->name, "favicon.png");
  EXPECT_FALSE(FileExist(paths().AssetsDir + "/missing.png"));
}

TEST_F(TrayIconTest, BrandedFileThatIsNotPNGIsNotShown) {
  WriteConf(R"("icon_url": "brand.png")");
  WriteFile(paths().AssetsDir + "/favicon.png", kPNGBytes);
  WriteFile(paths().AssetsDir + "/brand.png", "<html>oops</html>");
  auto icon = GetTrayIconFile();
  ASSERT_TRUE(icon.ok());
  EXPECT_EQ(icon->name, "favicon.png");
  EXPECT_EQ(icon->bytes, kPNGBytes);
  EXPECT_NE(root_.TodayLog().find("usando o ícone padrão"), std::string::npos);
}

TEST_F(TrayIconTest, NoIconAtAllIsAnError) {
  auto icon = GetTrayIconFile();
  EXPECT_FALSE(icon.ok());
  EXPECT_NE(root_.TodayLog().find("Erro ao abrir ícone de tray personalizado: "),
            std::string::npos);
}

TEST_F(TrayIconTest, InstallErrorAddress) {
  EXPECT_EQ(InstallErrorURL(ombrix::Read()),
            fmt::format("http://127.0.0.1:{}/r/equipment/install_error/tok/5", service_->Port()));
}

}  // namespace
}  // namespace ombrix::icon
