#include "tools/chat_update_info.h"

#include <gtest/gtest.h>

namespace ombrix::chat {
namespace {

using namespace std::chrono_literals;

TEST(ChatUpdateInfo, DecodesTheServersRecordAndRefusesBadOnes) {
  struct Case {
    const char* name;
    const char* body;
    bool ok;
    const char* version;
  };
  const Case cases[] = {
      {"whole record",
       R"({"version": "1.2.1", "pub_date": "2026-12-01T10:00:00Z",
           "platforms": {"linux-x86_64": {"url": "http://x/l"}, "darwin-aarch64": {"url": "m"}}})",
       true, "1.2.1"},
      {"fraction and offset", R"({"version": "1", "pub_date": "2026-02-28T23:59:59.5-03:00"})",
       true, "1"},
      {"null date", R"({"version": "1", "pub_date": null})", true, "1"},
      {"no date", R"({"version": "1"})", true, "1"},
      {"date without time", R"({"version": "1", "pub_date": "2026-12-01"})", false, ""},
      {"month 13", R"({"version": "1", "pub_date": "2026-13-01T00:00:00Z"})", false, ""},
      {"29 February of a common year", R"({"version": "1", "pub_date": "2026-02-29T00:00:00Z"})",
       false, ""},
      {"no zone", R"({"version": "1", "pub_date": "2026-12-01T10:00:00"})", false, ""},
      {"date as a number", R"({"version": "1", "pub_date": 20261201})", false, ""},
      {"version as a number", R"({"version": 1.2})", false, ""},
      {"platforms as a list", R"({"version": "1", "platforms": []})", false, ""},
      {"url as a number", R"({"platforms": {"linux-x86_64": {"url": 5}}})", false, ""},
      {"not JSON", "<html>", false, ""},
      {"a list", "[]", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = DecodeUpdateInfo(c.body);
    ASSERT_EQ(info.ok(), c.ok) << (info.ok() ? "" : info.error().Text());
    if (c.ok) {
      EXPECT_EQ(info->Version, c.version);
    }
  }
  EXPECT_EQ(DecodeUpdateInfo(cases[0].body)->Platforms.LinuxX86_64.URL, "http://x/l");
}

OmMessengerUpdateInfo offered(const std::string& version) {
  OmMessengerUpdateInfo info;
  info.Version = version;
  return info;
}

TEST(ChatUpdateInfoCache, KeepsTheInformationFiveMinutes) {
  auto now = std::chrono::steady_clock::time_point{};
  UpdateInfoCache cache(5min, [&] { return now; });
  EXPECT_FALSE(cache.Read());
  cache.Keep(offered("1.2.0"));
  ASSERT_TRUE(cache.Read());
  EXPECT_EQ(cache.Read()->Version, "1.2.0");
  now += 4min + 59s;
  EXPECT_TRUE(cache.Read());
  now += 1s;
  EXPECT_FALSE(cache.Read());
}

TEST(ChatUpdateInfoCache, KeepReplacesAndRenewsForgetDrops) {
  auto now = std::chrono::steady_clock::time_point{};
  UpdateInfoCache cache(5min, [&] { return now; });
  cache.Keep(offered("1"));
  now += 4min;
  cache.Keep(offered("2"));
  now += 4min;
  ASSERT_TRUE(cache.Read());
  EXPECT_EQ(cache.Read()->Version, "2");
  cache.Forget();
  EXPECT_FALSE(cache.Read());
}

TEST(ChatUpdateInfoCache, TheAgentsInstanceWithItsDefaults) {
  UpdateInfoCache cache;
  cache.Keep(offered("7"));
  ASSERT_TRUE(cache.Read());
  EXPECT_EQ(cache.Read()->Version, "7");
}

}  // namespace
}  // namespace ombrix::chat
