#include "tools/chat.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "dev_service.h"
#include "fake_path.h"
#include "settings.h"
#include "test_root.h"

namespace ombrix::chat {
namespace {

namespace fs = std::filesystem;
using ombrix::testing::DevService;
using ombrix::testing::FakePath;
using ombrix::testing::TestRoot;

constexpr char kInfoPath[] = "/core/main/agent_update/ommessenger/update-v2.json";

// An image in a gzip'ed tar under whatever name the build gave it.
void writeImageArchive(const std::string& file, const std::string& entry_name,
                       const std::string& bytes, int files = 1) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, file.c_str());
  for (int i = 0; i < files; ++i) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, (entry_name + (i ? std::to_string(i) : "")).c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev_.Up());
    root_.WriteConf(R"({"log_level": 7, "host": "127.0.0.1", "port": )" +
                    std::to_string(dev_.Port()) + R"(, "ssl": false})");
    fake_.Program("apt", "echo \"apt $* $DEBIAN_FRONTEND\" >> " + calls_ + "\n");
  }

  // The server offers version with an image of bytes in an archive of `files` files.
  void offer(const std::string& version, const std::string& bytes, int files = 1) {
    fs::create_directories(dev_.Files() + "/core/main/agent_update/ommessenger");
    fs::create_directories(dev_.Files() + "/downloads");
    std::ofstream(dev_.Files() + kInfoPath)
        << R"({"version": ")" << version << R"(", "pub_date": "2026-12-01T10:00:00Z",
              "platforms": {"linux-x86_64": {"url": ")"
        << dev_.Url() << R"(/downloads/chat.tar.gz"}}})";
    writeImageArchive(dev_.Files() + "/downloads/chat.tar.gz",
                      "OmMessenger-" + version + ".AppImage", bytes, files);
  }
  int requests(const std::string& path) const {
    int n = 0;
    for (const auto& r : dev_.Requests()) n += r["target"] == path;
    return n;
  }
  std::string image() const { return root_.ReadText("dependencies/ommessenger.AppImage"); }
  std::string recorded() const {
    return root_.ReadText("dependencies/ommessenger.AppImage.version");
  }

  TestRoot root_;
  DevService dev_{root_.Path("dev")};
  const std::string calls_ = root_.Path("calls");
  FakePath fake_{root_.Path("fake-bin")};
  // Each test's own cache starts without an entry.
  UpdateInfoCache cache_;
};

TEST_F(ChatTest, AFreshInstallationUnpacksTheImageUnderItsFixedName) {
  offer("1.2.0", "image 1.2.0");
  // A front end the agent inherited must not make the package manager ask.
  ::setenv("DEBIAN_FRONTEND", "readline", 1);
  CheckInstallation(cache_);
  ::unsetenv("DEBIAN_FRONTEND");
  EXPECT_EQ(image(), "image 1.2.0");
  struct stat st {};
  ASSERT_EQ(::stat(GetPaths().MessengerFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(recorded(), "{\n\"version\": \"1.2.0\"\n}");
  EXPECT_FALSE(fs::exists(root_.Path("dependencies/ommessenger.app.tar.gz")));
  EXPECT_EQ(root_.ReadText("calls"), "apt install --yes libfuse2 noninteractive\n");
  EXPECT_NE(root_.TodayLog().find("Utilitário ommessenger instalado com sucesso"),
            std::string::npos);
}

TEST_F(ChatTest, AnotherOfferedVersionReinstallsTheSameDoesNothing) {
  offer("1.2.0", "image 1.2.0");
  Install(cache_, false);
  offer("1.2.1", "image 1.2.1");
  CheckUpdate(cache_, false);
  EXPECT_EQ(image(), "image 1.2.1");
  EXPECT_EQ(recorded(), "{\n\"version\": \"1.2.1\"\n}");
  EXPECT_EQ(requests("/downloads/chat.tar.gz"), 2);

  CheckUpdate(cache_, false);
  EXPECT_EQ(requests("/downloads/chat.tar.gz"), 2);
  EXPECT_NE(root_.TodayLog().find("Utilitario de chat já se encontra na versão mais recente"),
            std::string::npos);
}

TEST_F(ChatTest, TwoChecksWithinTheCacheLifetimeFetchTheInformationOnce) {
  offer("1.2.0", "image 1.2.0");
  Install(cache_, false);
  const int before = requests(kInfoPath);
  CheckUpdate(cache_, true);
  CheckUpdate(cache_, true);
  EXPECT_EQ(requests(kInfoPath) - before, 0) << "the installation's fetch is in the cache";
  cache_.Forget();
  CheckUpdate(cache_, true);
  CheckUpdate(cache_, true);
  EXPECT_EQ(requests(kInfoPath) - before, 1);
}

TEST_F(ChatTest, AnInvalidPublicationDateIsADecodingErrorAndEmptiesTheCache) {
  offer("1.2.0", "image 1.2.0");
  std::ofstream(dev_.Files() + kInfoPath)
      << R"({"version": "1.2.0", "pub_date": "2026-12-01", "platforms": {}})";
  Install(cache_, false);
  EXPECT_FALSE(fs::exists(root_.Path("dependencies/ommessenger.AppImage")));
  EXPECT_EQ(requests("/downloads/chat.tar.gz"), 0);
  const std::string log = root_.TodayLog();
  const size_t line =
      log.find("Falha ao obter as informações para download do utilitário de chat:");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.substr(line, log.find('\n', line) - line)
                .find("parsing time \"2026-12-01\": não é uma data RFC 3339"),
            std::string::npos)
      << log;
  EXPECT_FALSE(cache_.Read()) << "the failed fetch leaves nothing to read";
}

TEST_F(ChatTest, AnArchiveOfTwoFilesInstallsNothingAndLeavesNoArchive) {
  offer("1.2.0", "image 1.2.0");
  Install(cache_, false);
  offer("1.2.1", "image 1.2.1", 2);
  Install(cache_, false);
  EXPECT_EQ(image(), "image 1.2.0");
  EXPECT_EQ(recorded(), "{\n\"version\": \"1.2.0\"\n}");
  EXPECT_FALSE(fs::exists(root_.Path("dependencies/ommessenger.app.tar.gz")));
  EXPECT_NE(root_.TodayLog().find("Falha ao instalar o utilitario de chat: "), std::string::npos);
}

TEST_F(ChatTest, WithoutAPackageManagerTheImageIsInstalledAnyway) {
  FakePath nothing(root_.Path("empty-bin"), false);
  offer("1.2.0", "image 1.2.0");
  Install(cache_, false);
  EXPECT_EQ(image(), "image 1.2.0");
  EXPECT_FALSE(fs::exists(calls_));
}

TEST_F(ChatTest, AFailingPackageManagerIsLoggedWithItsErrorText) {
  fake_.Program("apt", "echo 'E: Unable to locate package libfuse2' >&2\nexit 100\n");
  offer("1.2.0", "image 1.2.0");
  Install(cache_, false);
  EXPECT_EQ(image(), "image 1.2.0");
  // The log joins its text and the error with one more blank.
  EXPECT_NE(root_.TodayLog().find("Erro instalando dependencias do utilitário de chat:  "
                                  "E: Unable to locate package libfuse2\n exit status 100"),
            std::string::npos)
      << root_.TodayLog();
}

TEST_F(ChatTest, TwoInstallationsAtOnceBothEndWithTheWholeImage) {
  offer("1.2.0", std::string(4 << 20, 'i'));
  std::thread other([this] { Install(cache_, false); });
  Install(cache_, false);
  other.join();
  EXPECT_EQ(image(), std::string(4 << 20, 'i'));
  EXPECT_EQ(root_.TodayLog().find("Falha ao"), std::string::npos) << root_.TodayLog();
  for (const auto& e : fs::directory_iterator(root_.Path("dependencies"))) {
    const std::string name = e.path().filename();
    EXPECT_TRUE(name == "ommessenger.AppImage" || name == "ommessenger.AppImage.version") << name;
  }
}

TEST_F(ChatTest, UninstallRemovesTheImageAndItsRecordAndIsQuietWithoutThem) {
  offer("1.2.0", "image 1.2.0");
  Install(cache_, false);
  Uninstall();
  EXPECT_FALSE(fs::exists(GetPaths().MessengerFile));
  EXPECT_FALSE(fs::exists(GetPaths().MessengerVersionFile));
  Uninstall();
  EXPECT_EQ(root_.TodayLog().find("Erro desinstalando"), std::string::npos);
}

TEST_F(ChatTest, AnUnreachableServerKeepsTheInstalledImage) {
  offer("1.2.0", "image 1.2.0");
  Install(cache_, false);
  dev_.Stop();
  CheckUpdate(cache_, false);
  EXPECT_EQ(image(), "image 1.2.0");
  const std::string log = root_.TodayLog();
  EXPECT_NE(log.find("Erro Verificando atualização do utilitario de chat: "), std::string::npos);
  EXPECT_NE(log.find("Falha ao obter as informações para download do utilitário de chat: "),
            std::string::npos);
}

// The chat is found by what runs, never by what a command line says: only a process of the
// given user whose executable is the image counts.
TEST(ChatProcesses, AreTheUsersProcessesRunningTheImage) {
  TestRoot root;
  const std::string image = root.Path("ommessenger.AppImage");
  std::filesystem::copy_file("/bin/sleep", image);
  ::chmod(image.c_str(), 0755);
  auto chat = ChildProcess::Start(image, {image, "30"});
  // Its command line names the image; its executable is the shell.
  auto decoy = ChildProcess::Start("/bin/sh", {"sh", "-c", "sleep 30; :", image});
  ASSERT_TRUE(chat.ok() && decoy.ok());
  struct Case {
    uid_t uid;
    std::string image;
    std::vector<pid_t> want;
  } cases[] = {
      {::getuid(), image, {chat->Pid()}},
      {::getuid() + 1, image, {}},
      {::getuid(), root.Path("outra.AppImage"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat::ProcessesOfImage("/proc", c.uid, c.image), c.want) << c.uid << " " << c.image;
  }
  (void)chat->Signal(SIGKILL);
  (void)decoy->Signal(SIGKILL);
}

}  // namespace
}  // namespace ombrix::chat
