#include "conf.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>

#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "log_access.h"
#include "test_root.h"

namespace ombrix {
namespace {

TEST(Conf, AcceptedForms) {
  testing::TestRoot root(R"({
    "client_id": 9007199254740993, "id": "123", "org_id": 7.0, "log_level": 6,
    "host": "a.example,b.example", "port": "8080", "broker_port": 1883,
    "ssl": "false", "broker_ssl": true, "monitoring_beat": 1, "create_shortcut_on_desktop": null,
    "token": 5, "uuid": "u-1", "shortcut_name": "Suporte", "extra": "ignored"})");
  const ConfData c = Read();
  EXPECT_EQ(c.ClientID, 9007199254740993);  // 64-bit integers are kept exactly
  EXPECT_EQ(c.ID, 0);                       // a string is not an integer
  EXPECT_EQ(c.OrgID, 7);
  EXPECT_EQ(c.LogLevel, 6);
  EXPECT_EQ(c.Host, "a.example,b.example");
  EXPECT_EQ(c.Port, "8080");
  EXPECT_EQ(c.BrokerPort, "1883");
  EXPECT_EQ(c.SSL, "\"false\"");
  EXPECT_EQ(c.BrokerSSL, "true");
  EXPECT_EQ(c.MonitoringBeat, "1");
  EXPECT_EQ(c.CreateShortcutOnDesktop, "null");
  EXPECT_EQ(c.Token, "");  // wrong form: zero value, nothing else affected
  EXPECT_EQ(c.UUID, "u-1");
  EXPECT_EQ(c.ShortcutName, "Suporte");
}

TEST(Conf, NumberTextForms) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {{R"({"port": 8893})", "8893"}, {R"({"port": "8893"})", "8893"},
               {R"({"port": null})", ""},     {R"({"port": "80a"})", ""},
               {R"({"port": true})", ""},     {R"({"port": 8.5})", "8.5"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ConfData::FromJSON(Json::parse(c.json)).Port, c.want) << c.json;
  }
}

TEST(Conf, WriteMergesKeepsAllKeysSortedAndDropsUnknownOnes) {
  testing::TestRoot root(R"({"client_id": 5, "token": "secret-token", "org_token": "org-secret",
    "old_key": 1, "ssl": true, "host": "h", "log_level": 6})");
  ASSERT_TRUE(Write(Json{{"uuid", "abc"}, {"id", 42}}).ok());
  const std::string text = root.ReadText("etc/conf.json");
  EXPECT_EQ(
      text,
      "{\n\"broker_host\": \"\",\n\"broker_port\": 0,\n\"broker_ssl\": null,\n"
      "\"client_id\": 5,\n\"create_shortcut_on_desktop\": null,\n\"host\": \"h\",\n"
      "\"icon_url\": \"\",\n\"id\": 42,\n\"log_level\": 6,\n\"monitoring_beat\": null,\n"
      "\"org_id\": 0,\n\"org_token\": \"org-secret\",\n\"port\": 0,\n\"shortcut_name\": \"\",\n"
      "\"ssl\": true,\n\"token\": \"secret-token\",\n\"url\": \"\",\n\"uuid\": \"abc\",\n"
      "\"whitelabel_url\": \"\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(root.Path("etc/conf.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The debug line shows the maps without the secrets.
  const std::string log = root.TodayLog();
  EXPECT_NE(log.find("Escrevendo arquivo de configuração: "), std::string::npos);
  EXPECT_NE(log.find("new Data: map[id:42 uuid:abc]"), std::string::npos);
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
  EXPECT_EQ(log.find("org-secret"), std::string::npos);
}

TEST(Conf, WriteNullAndNestedValues) {
  testing::TestRoot root(R"({"port": 443, "broker_ssl": "true"})");
  ASSERT_TRUE(Write(Json{{"port", nullptr}, {"monitoring_beat", Json{{"a", 1}}}}).ok());
  const Json back = Json::parse(root.ReadText("etc/conf.json"));
  EXPECT_TRUE(back["port"].is_null());
  EXPECT_EQ(back["broker_ssl"], "true");
  EXPECT_EQ(Read().MonitoringBeat, R"({"a":1})");
}

TEST(Conf, ConcurrentWritesKeepEveryChange) {
  testing::TestRoot root(R"({"log_level": 4})");
  std::vector<std::thread> writers;
  const char* keys[] = {"host", "broker_host",    "icon_url",      "url",
                        "uuid", "whitelabel_url", "shortcut_name", "org_token"};
  for (const char* key : keys) {
    writers.emplace_back([key] { EXPECT_TRUE(Write(Json{{key, std::string("v-") + key}}).ok()); });
  }
  for (auto& t : writers) t.join();
  const Json back = Json::parse(root.ReadText("etc/conf.json"));
  for (const char* key : keys) EXPECT_EQ(back[key], std::string("v-") + key) << key;
}

// A full disk, played by a file size limit below the file's size (a write past it fails with
// EFBIG): the rewrite fails, is reported to the caller, and the previous file stays whole. The
// process goes on. Run in a child so the limit stays there.
TEST(Conf, FailedRewriteKeepsThePreviousFileAndTheProcessGoesOn) {
  testing::TestRoot root(R"({"client_id": 5, "host": "antigo", "log_level": 4})");
  const std::string before = root.ReadText("etc/conf.json");
  const auto child = [] {
    ::alarm(5);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit r{};
    ::getrlimit(RLIMIT_FSIZE, &r);
    const rlim_t unlimited = r.rlim_cur;
    r.rlim_cur = 64;
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) std::_Exit(3);
    const Error err = Write(Json{{"host", "novo"}});
    // The death test's own output goes to a file: room again before it is written.
    r.rlim_cur = unlimited;
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) std::_Exit(4);
    std::fprintf(stderr, "ok=%d erro=%s\n", err.ok() ? 1 : 0, err.Text().c_str());
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "ok=0 erro=write .*etc/conf.json: File too large");
  EXPECT_EQ(root.ReadText("etc/conf.json"), before);
  // No temporary file is left beside it.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root.Path("etc"))) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "conf.json");
  }
  EXPECT_EQ(entries, 1u);
  // With room again the same change lands.
  ASSERT_TRUE(Write(Json{{"host", "novo"}}).ok());
  EXPECT_EQ(Read().Host, "novo");
  EXPECT_EQ(Read().ClientID, 5);
}

// Whether a user may read the file, tried as that user.
bool readableBy(const std::string& path, uid_t uid) {
  auto r = Exec({"setpriv", fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid),
                 "--clear-groups", "cat", path});
  return r.ok() && r->Success();
}

// The file holds the equipment's broker login: root and the user at the screen read it, nobody
// else; the agent's rewrites keep that, and a change of user moves it.
TEST(Conf, OnlyRootAndTheGivenReaderMayReadTheFileAndRewritesKeepIt) {
  testing::TestRoot root(R"({"client_id": 5, "token": "segredo"})");
  std::filesystem::permissions(root.Root(), std::filesystem::perms(0755));
  std::filesystem::permissions(root.Path("etc"), std::filesystem::perms(0755));
  const std::string conf = root.Path("etc/conf.json");
  std::filesystem::permissions(conf, std::filesystem::perms(0644));
  const uid_t kNobody = 65534, kAna = 4321;
  const FileReader nobody{.uid = kNobody, .gid = 65534, .username = "nobody"};
  const FileReader ana{.uid = kAna, .gid = kAna, .username = "ana"};
  const auto rewrite = [](Json changes) { return [changes] { return Write(changes); }; };
  struct Case {
    const char* name;
    std::function<Error()> step;
    std::vector<uid_t> readers;  // of nobody and ana
    mode_t mode;
  } cases[] = {
      {"as the installer left it", [] { return Error(); }, {kNobody, kAna}, 0644},
      {"nobody at the screen", [&] { return SetConfReader(nobody); }, {kNobody}, 0640},
      {"rewritten", rewrite(Json{{"uuid", "u-1"}}), {kNobody}, 0640},
      {"ana at the screen", [&] { return SetConfReader(ana); }, {kAna}, 0640},
      {"rewritten again", rewrite(Json{{"id", 17}}), {kAna}, 0640},
      {"nobody at all", [] { return SetConfReader(std::nullopt); }, {}, 0600},
      {"rewritten with nobody", rewrite(Json{{"id", 18}}), {}, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.step().ok());
    for (const uid_t uid : {kNobody, kAna}) {
      const bool expected = std::find(c.readers.begin(), c.readers.end(), uid) != c.readers.end();
      EXPECT_EQ(readableBy(conf, uid), expected) << uid;
    }
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
  EXPECT_EQ(Read().ID, 18);
  EXPECT_EQ(Read().Token, "segredo");
}

// A tray whose user went to the background may no longer read the file: it goes on with the
// record it read last instead of ending; a process that never read it still ends.
TEST(Conf, ARefusedReaderGoesOnWithItsLastRead) {
  testing::TestRoot root(R"({"client_id": 5, "host": "servidor", "log_level": 6})");
  std::filesystem::permissions(root.Root(), std::filesystem::perms(0755));
  std::filesystem::permissions(root.Path("etc"), std::filesystem::perms(0755));
  std::filesystem::permissions(root.Path("logs"), std::filesystem::perms(01777));
  ASSERT_TRUE(SetConfReader(FileReader{.uid = 65534, .gid = 65534, .username = "nobody"}).ok());
  const auto as_nobody = [](bool read_first) {
    ::alarm(5);
    if (read_first) (void)Read();
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
    if (read_first && SetConfReader(std::nullopt).ok()) std::_Exit(4);  // not root any more
    // A desktop program's own log; Rotate reads the threshold again, as the hourly
    // maintenance does.
    InitLog("ombrix-agent", kUserLogAccess);
    Rotate();
    std::fprintf(stderr, "host=%s\n", Read().Host.c_str());
    std::_Exit(0);
  };
  ASSERT_TRUE(SetConfReader(std::nullopt).ok());
  EXPECT_EXIT(as_nobody(true), ::testing::ExitedWithCode(0), "host=servidor");
  const std::string own_log = root.ReadText(
      "logs/" + std::filesystem::path(LogFileName("", "ombrix-agent-65534", std::time(nullptr)))
                    .filename()
                    .string());
  EXPECT_NE(own_log.find(" - WARNING - Sem permissão para ler o arquivo de configuração, usando "
                         "a última leitura: "),
            std::string::npos)
      << own_log;
  // The CRITICAL entry goes to standard output.
  EXPECT_EXIT(as_nobody(false), ::testing::ExitedWithCode(1), "");
}

TEST(Conf, UnreadableConfigurationEndsTheProcess) {
  testing::TestRoot root;
  root.WriteConf("{not json");
  EXPECT_EXIT(Read(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace ombrix
