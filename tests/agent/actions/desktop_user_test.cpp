#include "actions/desktop_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "dbus_bus.h"
#include "fake_path.h"
#include "test_root.h"

namespace ombrix {
namespace {

constexpr const char kSearchError[] = "Ocorreu um erro ao buscar o display da sessão ativa.";
constexpr const char kDefaultNotice[] = "Considerando o display como :0";

TEST(FindDisplay, AColonFollowedByDigitsAnywhere) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {":0", ":0"},
      {"nobody   pts/1        :13.0            still logged in", ":13"},
      {"host:abc :7", ":7"},
      {"no display here", std::nullopt},
      {"ends with a colon:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(FindDisplay(text), expected) << text;
}

class ActiveDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.StartMock("logind", "org.freedesktop.login1"));
    nobody_ = ::getpwnam("nobody");
    ASSERT_NE(nobody_, nullptr);
  }
  // A session of nobody on seat0 whose display is given.
  void session(const std::string& display) {
    std::string path;
    bus_.Proxy("org.freedesktop.login1", "/org/freedesktop/login1")
        ->callMethod("AddSession")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments("c1", "seat0", static_cast<uint32_t>(nobody_->pw_uid), "nobody", true)
        .storeResultsTo(path);
    bus_.Proxy("org.freedesktop.login1", path)
        ->setProperty("Display")
        .onInterface("org.freedesktop.login1.Session")
        .toValue(display);
  }
  // A fake "last" that records its arguments and prints output (printf's format, as a shell word).
  void last(const std::string& output, int status = 0) {
    path_.Program("last", "echo \"$@\" > " + root_.Path("last-args") + "\nprintf " + output +
                              "\nexit " + std::to_string(status) + "\n");
  }
  std::optional<std::string> lastArgs() const {
    std::ifstream in(root_.Path("last-args"));
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    return line;
  }

  testing::TestRoot root_;
  testing::PrivateSystemBus bus_{root_.Root()};
  testing::FakePath path_{root_.Path("bin")};
  const passwd* nobody_ = nullptr;
};

TEST_F(ActiveDisplayTest, TheSessionsOwnDisplayWithoutAskingTheLoginRecords) {
  session(":1");
  last("'nobody tty7 :5\\n'");
  EXPECT_EQ(GetActiveDisplay(), ":1");
  EXPECT_FALSE(lastArgs().has_value());
  const std::string log = root_.TodayLog();
  EXPECT_NE(log.find("Buscando display da sessão ativa"), std::string::npos);
  EXPECT_NE(log.find("Display da sessão ativa: :1"), std::string::npos);
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST_F(ActiveDisplayTest, ADisplayFromTheLoginManagerIsKeptWholeWithoutQuotes) {
  session("\":10.0\"");
  EXPECT_EQ(GetActiveDisplay(), ":10.0");
}

TEST_F(ActiveDisplayTest, ASessionWithoutDisplayTakesTheFirstMatchingLineOfLast) {
  session("");
  // Its failure does not matter: what it printed is read.
  last("'nobody   tty2\\nnobody   pts/0        :3.0   still logged in\\nnobody   pts/1   :4\\n'",
       1);
  EXPECT_EQ(GetActiveDisplay(), ":3");
  EXPECT_EQ(lastArgs(), "--time-format notime -ap now nobody");
}

TEST_F(ActiveDisplayTest, NothingAnywhereGivesTheDefaultWithTwoLines) {
  session("");
  last("''");
  EXPECT_EQ(GetActiveDisplay(), ":0");
  const std::string log = root_.TodayLog();
  EXPECT_NE(log.find(std::string("ERROR - ") + kSearchError), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("NOTICE - ") + kDefaultNotice), std::string::npos) << log;
  EXPECT_NE(log.find("Display da sessão ativa: :0"), std::string::npos) << log;
}

TEST_F(ActiveDisplayTest, AnOverlongLineEndsTheSearch) {
  session("");
  last("\"$(head -c 70000 /dev/zero | tr '\\0' x)\\nnobody pts/0 :6\\n\"");
  EXPECT_EQ(GetActiveDisplay(), ":0");
  EXPECT_NE(root_.TodayLog().find(kSearchError), std::string::npos);
}

// A "last" that never ends is ended after its limit; what it printed before still counts.
TEST_F(ActiveDisplayTest, ALastThatHangsIsEndedAndWhatItPrintedIsRead) {
  session("");
  path_.Program("last", "printf 'nobody pts/0 :7\\n'\nexec sleep 60\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(GetActiveDisplay(), ":7");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(ActiveDisplayTest, NoActiveSessionOnSeat0IsTheDefaultAtOnce) {
  bus_.Proxy("org.freedesktop.login1", "/org/freedesktop/login1")
      ->callMethod("AddSeat")
      .onInterface("org.freedesktop.DBus.Mock")
      .withArguments("seat0");
  last("'root pts/0 :5\\n'");
  EXPECT_EQ(GetActiveDisplay(), ":0");
  EXPECT_FALSE(lastArgs().has_value());
  EXPECT_EQ(root_.TodayLog().find(kSearchError), std::string::npos);
}

TEST(ActiveDisplayNoBus, TheLoginRecordsOrTheDefaultWithoutTheErrorLine) {
  testing::TestRoot root;
  testing::FakePath path(root.Path("bin"));
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.Path("no-bus")).c_str(), 1);
  path.Program("last", "printf ''\n");
  const std::string nothing = GetActiveDisplay();
  path.Program("last", "printf 'root pts/0 :2\\n'\n");
  const std::string found = GetActiveDisplay();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(nothing, ":0");
  EXPECT_EQ(found, ":2");
  EXPECT_EQ(root.TodayLog().find(kSearchError), std::string::npos) << root.TodayLog();
}

class UserSettings : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = root_.Path(name);
    std::ofstream(path) << text;
    return path;
  }
  testing::TestRoot root_;
};

TEST_F(UserSettings, ARegularFileOfTheUserIsRead) {
  const std::string path =
      write("conf.json", R"({"user_id": 4, "name": "old", "big": 9007199254740993})");
  auto j = ReadUserSettings(path, ::getuid());
  ASSERT_TRUE(j.ok()) << j.error().Text();
  EXPECT_EQ((*j)["big"].get<int64_t>(), 9007199254740993);
  EXPECT_EQ((*j)["name"], "old");
}

TEST_F(UserSettings, AnythingElseIsRefusedWithoutHanging) {
  const std::string mine = write("mine.json", "{}");
  std::filesystem::create_symlink(mine, root_.Path("link.json"));
  std::filesystem::create_symlink("/dev/zero", root_.Path("zero.json"));
  ASSERT_EQ(::mkfifo(root_.Path("fifo.json").c_str(), 0600), 0);
  write("big.json", "{\"a\": \"" + std::string(2000, 'x') + "\"}");
  write("array.json", "[1, 2]");
  write("broken.json", "{\"a\":");
  // About 30 000 levels in 60 KB: printing or copying it would run the service out of stack.
  write("deep.json", "{\"a\":" + std::string(30000, '[') + std::string(30000, ']') + "}");
  const std::pair<std::string, uid_t> cases[] = {
      {mine, 4242},                           // another user's file
      {root_.Path("link.json"), ::getuid()},  // a link, even to a file of the user
      {root_.Path("zero.json"), ::getuid()},
      {root_.Path("fifo.json"), ::getuid()},  // would block a reader for ever
      {root_.Path("big.json"), ::getuid()},
      {root_.Path("array.json"), ::getuid()},
      {root_.Path("broken.json"), ::getuid()},
      {root_.Path("deep.json"), ::getuid()},
      {root_.Path("missing.json"), ::getuid()},
  };
  for (const auto& [path, uid] : cases) {
    auto j = ReadUserSettings(path, uid, path.ends_with("deep.json") ? 64 * 1024 : 1024);
    EXPECT_FALSE(j.ok()) << path;
  }
}

}  // namespace
}  // namespace ombrix
