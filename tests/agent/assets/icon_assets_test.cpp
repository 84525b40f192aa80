#include "assets/icon_assets.h"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "assets/embedded_files.h"
#include "files.h"
#include "test_root.h"

namespace ombrix {
namespace {

// The text of a result, or empty on error.
std::string orEmpty(const Result<std::string>& r) {
  return r.ok() ? r.value() : std::string();
}

namespace fs = std::filesystem;

std::string embeddedIcon() {
  auto box = FindBox("assets");
  EXPECT_TRUE(box.ok());
  if (!box.ok()) return {};
  auto file = BoxFile(*box, "favicon.png");
  EXPECT_TRUE(file.ok());
  return file.ok() ? std::string(*file) : std::string();
}

uint32_t bigEndian(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(ResourcesTest, AssetsBoxHoldsTheDefaultIcon) {
  const std::string png = embeddedIcon();
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(bigEndian(png, 16), 63u);  // width
  EXPECT_EQ(bigEndian(png, 20), 51u);  // height
  EXPECT_EQ(png[24], 8);               // bits per channel
  EXPECT_EQ(png[25], 6);               // RGBA
  EXPECT_FALSE(FindBox("missing").ok());
  auto box = FindBox("assets");
  ASSERT_TRUE(box.ok());
  EXPECT_FALSE(BoxFile(*box, "nothing.png").ok());
}

TEST(IconsTest, AssetsFolderCopyFollowsTheEmbeddedIcon) {
  const std::string icon = embeddedIcon();
  struct Case {
    const char* name;
    const char* existing;  // none: no file there
    bool rewritten;
  } cases[] = {
      {"missing", nullptr, true},
      {"same bytes", "", false},
      {"older release", "an older icon", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestRoot root;
    fs::create_directories(root.Path("assets"));
    const std::string path = root.Path("assets/favicon.png");
    if (c.existing) {
      std::ofstream(path, std::ios::binary) << (*c.existing ? std::string(c.existing) : icon);
      const struct utimbuf old_times { 1000000000, 1000000000 };
      ASSERT_EQ(::utime(path.c_str(), &old_times), 0);
    }
    EXPECT_TRUE(CheckIconsUpdate().ok());
    EXPECT_TRUE(orEmpty(ReadFile(path)) == icon);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime != 1000000000, c.rewritten);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Nothing but the icon is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.Path("assets")), fs::directory_iterator()),
              1);
  }
}

TEST(IconsTest, AFailedWriteIsLoggedAndReturned) {
  testing::TestRoot root;
  Error err = CheckIconsUpdate();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find(root.Path("assets")), std::string::npos) << err.Text();
  EXPECT_FALSE(fs::exists(root.Path("assets")));
  EXPECT_NE(root.TodayLog().find("Não foi possível escrever o icone padrao: "), std::string::npos);
}

}  // namespace
}  // namespace ombrix
