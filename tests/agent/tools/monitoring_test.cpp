#include "tools/monitoring.h"

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "dev_service.h"
#include "settings.h"
#include "test_root.h"
#include "tools/confirm_tool.h"

namespace ombrix::monitoring {
namespace {

namespace fs = std::filesystem;
using ombrix::testing::DevService;
using ombrix::testing::TestRoot;

constexpr char kArchiveRoute[] = "/agent_desktop/linux/dependencies/metricbeat-oss-x86_64.tar.gz";

// The collector's stand-in: records its arguments, then waits to be ended.
std::string standIn(const std::string& record) {
  return "#!/bin/sh\necho \"$@\" >> " + record + "\nexec sleep 120\n";
}

std::string tarGz(const std::string& folder_name, const std::string& program) {
  const std::string file = fs::temp_directory_path() / "metricbeat-test.tar.gz";
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, file.c_str());
  auto add = [a](const std::string& path, mode_t type, mode_t perm, const std::string& data) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, path.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, perm);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    if (!data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  };
  add(folder_name + "/", AE_IFDIR, 0755, "");
  add(folder_name + "/metricbeat", AE_IFREG, 0755, program);
  add(folder_name + "/modules.d/system.yml", AE_IFREG, 0644, "- module: system\n");
  archive_write_close(a);
  archive_write_free(a);
  std::ifstream in(file, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  fs::remove(file);
  return bytes;
}

// Running: present and not a zombie.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t paren = stat.rfind(") ");
  return paren != std::string::npos && stat[paren + 2] != 'Z';
}

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class MonitoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev_.Up());
    enable(true);
  }
  void TearDown() override { Stop(*collectors_); }

  void enable(bool on) {
    root_.WriteConf(R"({"log_level": 7, "host": "127.0.0.1", "ssl": false, "id": 42,
                        "uuid": "u 1&x=y", "monitoring_beat": )" +
                    std::string(on ? "true" : "false") + R"(, "port": )" +
                    std::to_string(dev_.Port()) + "}");
  }
  // The server offers the archive with the given ".md5" body (its right digest by default).
  void offer(std::optional<std::string> md5 = std::nullopt) {
    const std::string bytes = tarGz("metricbeat", standIn(record_));
    writeFile(dev_.Files() + kArchiveRoute, bytes);
    writeFile(dev_.Files() + kArchiveRoute + ".md5",
              md5.value_or(Md5Hex(bytes) + "  metricbeat-oss-x86_64.tar.gz\n"));
  }
  void configuration(const std::string& yaml) {
    writeFile(dev_.Files() + "/equipment/monitoring_yml", yaml);
  }
  std::string config() const { return root_.ReadText("dependencies/metricbeat/metricbeat.yml"); }
  int requests(const std::string& prefix) const {
    int n = 0;
    for (const auto& r : dev_.Requests()) {
      n += r["target"].get<std::string>().rfind(prefix, 0) == 0;
    }
    return n;
  }
  // Waits until the stand-in has written its arguments n times.
  std::string started(size_t n) const { return root_.WaitForLines("record", n); }

  TestRoot root_;
  DevService dev_{root_.Path("dev")};
  const std::string record_ = root_.Path("record");
  // The collectors this test starts, shared with the tasks that wait for them.
  const std::shared_ptr<ChildSet> collectors_ = std::make_shared<ChildSet>();
};

TEST_F(MonitoringTest, AFreshInstallationIsCheckedUnpackedConfiguredAndStarted) {
  offer();
  configuration("yaml_config_version: \"5\"\noutput.elasticsearch:\n  password: s3cret\n");
  CheckStatus(collectors_);
  const std::string line = started(1);
  EXPECT_EQ(line, "-c " + ConfigFile() + "\n");
  EXPECT_EQ(getPIDs(*collectors_).size(), 1u);
  EXPECT_FALSE(fs::exists(root_.Path("dependencies/metricbeat-oss-x86_64.tar.gz")));
  EXPECT_TRUE(fs::exists(root_.Path("dependencies/metricbeat/modules.d/system.yml")));
  struct stat st {};
  ASSERT_EQ(::stat(ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(config(), "output.elasticsearch:\n  password: s3cret\nyaml_config_version: \"5\"\n");
  // The equipment's identity is escaped in the address; the answer's credentials are not logged.
  EXPECT_EQ(
      requests("/equipment/monitoring_yml?os=linux&equipment_id=42&equipment_uuid=u+1%26x%3Dy"), 1);
  EXPECT_EQ(root_.TodayLog().find("s3cret"), std::string::npos);
  EXPECT_NE(root_.TodayLog().find("MetricBeat instalado com sucesso"), std::string::npos);

  // Running already: a second check starts nothing.
  CheckStatus(collectors_);
  EXPECT_EQ(getPIDs(*collectors_).size(), 1u);
}

TEST_F(MonitoringTest, AnArchiveThatFailsItsDigestIsRemovedAndNothingStarts) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> md5;
  };
  const Case cases[] = {
      {"upper case",
       [](const std::string& d) {
         std::string up = d;
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return up + "  metricbeat-oss-x86_64.tar.gz\n";
       }},
      {"digest and a line break only", [](const std::string& d) { return d + "\n"; }},
      {"another digest", [](const std::string&) { return std::string(32, '0'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = tarGz("metricbeat", standIn(record_));
    offer(c.md5(Md5Hex(bytes)));
    configuration("yaml_config_version: \"5\"\n");
    CheckStatus(collectors_);
    EXPECT_TRUE(getPIDs(*collectors_).empty());
    EXPECT_FALSE(fs::exists(Program()));
    EXPECT_FALSE(fs::exists(root_.Path("dependencies/metricbeat-oss-x86_64.tar.gz")));
  }
  EXPECT_NE(root_.TodayLog().find("Arquivo inválido ou corrompido"), std::string::npos);
}

TEST_F(MonitoringTest, DisablingEndsEveryCollectorOfTheAgentAndNoLookAlike) {
  offer();
  configuration("yaml_config_version: \"5\"\n");
  ASSERT_TRUE(checkInstall());
  Start(collectors_);
  Start(collectors_);
  started(2);
  // A process of someone else whose command line holds the collector's.
  auto decoy =
      ChildProcess::Start("/bin/sh", {"sh", "-c", "exec sleep 120", Program(), "-c", ConfigFile()});
  ASSERT_TRUE(decoy.ok());
  const auto ours = getPIDs(*collectors_);
  ASSERT_EQ(ours.size(), 2u);

  enable(false);
  CheckStatus(collectors_);
  EXPECT_TRUE(getPIDs(*collectors_).empty());
  for (pid_t pid : ours) EXPECT_FALSE(alive(pid)) << pid;
  EXPECT_FALSE(decoy->Exited());
  EXPECT_TRUE(decoy->Signal(SIGKILL).ok());
  EXPECT_TRUE(fs::exists(Program())) << "disabling uninstalls nothing";
}

TEST_F(MonitoringTest, ANewConfigurationVersionRestartsWithTheNewFile) {
  offer();
  configuration("yaml_config_version: \"5\"\nsetting: old\n");
  CheckStatus(collectors_);
  started(1);
  const auto first = getPIDs(*collectors_);
  ASSERT_EQ(first.size(), 1u);

  // Quotes in the server's text do not count; the same version changes nothing.
  CheckYAMLVersion(collectors_, "\"5\"");
  EXPECT_EQ(getPIDs(*collectors_), first);

  configuration("yaml_config_version: \"6\"\nsetting: new\n");
  CheckYAMLVersion(collectors_, "6");
  started(2);
  const auto second = getPIDs(*collectors_);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);
  EXPECT_EQ(config(), "setting: new\nyaml_config_version: \"6\"\n");
}

TEST_F(MonitoringTest, AnAnswerThatIsNoYAMLMappingKeepsTheOldFile) {
  offer();
  configuration("yaml_config_version: \"5\"\nsetting: old\n");
  CheckStatus(collectors_);
  started(1);
  const std::string before = config();
  for (const char* answer : {"key: [unclosed\n", "just a text\n", "- a\n- list\n"}) {
    SCOPED_TRACE(answer);
    configuration(answer);
    CheckYAMLVersion(collectors_, "6");
    EXPECT_EQ(config(), before);
    EXPECT_EQ(getPIDs(*collectors_).size(), 1u) << "the collector runs again with the old file";
  }
  EXPECT_NE(root_.TodayLog().find("Configuração de monitoramento inválida; a anterior foi mantida"),
            std::string::npos);
}

// The configuration is written only when the text reads back as the document that was sent.
TEST(MonitoringConfigText, WritesOnlyWhatReadsBackAsTheSameDocument) {
  struct Case {
    const char* name;
    std::string answer;
    const char* written;  // nullptr: refused
  };
  const Case cases[] = {
      {"keys sorted, a quoted version stays a text", "b: 1\na: \"5\"\n", "a: \"5\"\nb: 1\n"},
      {"nested", "out: {hosts: [x, y], password: s3cret}\n",
       "out:\n  hosts:\n    - x\n    - y\n  password: s3cret\n"},
      // Found by fuzzing: a NUL byte made a key of a document marker, written plain.
      {"key holding a NUL and a document marker", std::string("y: 8`s\n---\0    met\xfe\xff", 20),
       nullptr},
      // Found by fuzzing: an alias to the mapping that holds it was written without end.
      {"a mapping that holds itself", "base: &b\n  <<: *b\n  text: x\n", nullptr},
      {"not a mapping", "- a\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = ConfigText(c.answer);
    if (c.written == nullptr) {
      EXPECT_FALSE(text.ok());
    } else {
      ASSERT_TRUE(text.ok()) << text.error().Text();
      EXPECT_EQ(text.value(), c.written);
    }
  }
}

TEST_F(MonitoringTest, AVersionThatIsNoTextIsNeverCurrent) {
  offer();
  struct Case {
    const char* file;
    const char* server;
    bool current;
  };
  const Case cases[] = {
      {"yaml_config_version: \"5\"\n", "5", true},
      {"yaml_config_version: '5'\n", "5", true},
      {"yaml_config_version: v5\n", "v5", true},
      {"yaml_config_version: 5\n", "5", false},
      {"yaml_config_version: 5.0\n", "5.0", false},
      {"yaml_config_version: true\n", "true", false},
      {"other: 1\n", "5", false},
  };
  configuration("yaml_config_version: \"5\"\n");
  ASSERT_TRUE(checkInstall());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    writeFile(ConfigFile(), c.file);
    configuration(c.file);
    const int before = requests("/equipment/monitoring_yml");
    CheckYAMLVersion(collectors_, c.server);
    EXPECT_EQ(requests("/equipment/monitoring_yml") - before, c.current ? 0 : 1);
    Stop(*collectors_);
  }
}

}  // namespace
}  // namespace ombrix::monitoring
