#include "actions/downloads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "dev_service.h"
#include "settings.h"
#include "test_root.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(LastPathComponent, OnlyTheLastComponentNamesAFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"x.txt", "x.txt"},
      {"../x.txt", "x.txt"},
      {"/etc/passwd", "passwd"},
      {"a/b/", "b"},
      {"..", ""},
      {".", ""},
      {"", ""},
      {"a/..", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(LastPathComponent(in), out) << in;
}

TEST(PrepareDownloadsDir, RootOwnedWithTheStickyBit) {
  testing::TestRoot root;
  const std::string dir = root.Path("data/downloads/");
  ASSERT_TRUE(PrepareDownloadsDir(dir).ok());
  EXPECT_EQ(modeOf(dir) & 07777, 01777u);
  EXPECT_EQ(modeOf(root.Path("data")) & 07777, 0755u);

  // A folder left with another owner and mode is mended.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_TRUE(PrepareDownloadsDir(dir).ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  // Files an earlier version saved open to every user are made read-only for others; a user's
  // own file is left as it is, and a link in the folder is not followed.
  for (const char* name : {"antigo.sh", "do-usuario.txt"}) {
    std::ofstream(root.Path(std::string("data/downloads/") + name)) << "x";
  }
  ::chmod(root.Path("data/downloads/antigo.sh").c_str(), 0777);
  ::chmod(root.Path("data/downloads/do-usuario.txt").c_str(), 0666);
  ASSERT_EQ(::chown(root.Path("data/downloads/do-usuario.txt").c_str(), 65534, 65534), 0);
  const std::string target = root.Path("alvo-fora");
  std::ofstream(target) << "x";
  ::chmod(target.c_str(), 0666);
  fs::create_symlink(target, root.Path("data/downloads/link"));
  ASSERT_TRUE(PrepareDownloadsDir(dir).ok());
  EXPECT_EQ(modeOf(root.Path("data/downloads/antigo.sh")) & 07777, 0644u);
  EXPECT_EQ(modeOf(root.Path("data/downloads/do-usuario.txt")) & 07777, 0666u);
  EXPECT_EQ(modeOf(target) & 07777, 0666u);

  // A link in its place is never followed.
  fs::create_directories(root.Path("elsewhere"));
  ::chmod(root.Path("elsewhere").c_str(), 0700);
  fs::create_directory_symlink(root.Path("elsewhere"), root.Path("data/linked"));
  EXPECT_FALSE(PrepareDownloadsDir(root.Path("data/linked")).ok());
  EXPECT_EQ(modeOf(root.Path("elsewhere")) & 07777, 0700u);
}

class DownloadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev_.Up());
    root_.WriteConf(fmt::format(
        R"({{"host": "127.0.0.1", "port": {}, "ssl": false, "log_level": 6}})", dev_.Port()));
    std::ofstream(dev_.Files() + "/x.txt") << "payload";
    std::ofstream(dev_.Files() + "/empty.txt");
  }
  std::string downloads() const { return GetPaths().DownloadsDir; }
  testing::TestRoot root_;
  testing::DevService dev_{root_.Root()};
};

TEST_F(DownloadFileTest, LandsInTheDownloadsFolderUnderItsLastComponentRootsAndReadOnly) {
  ASSERT_TRUE(downloads::DownloadFile("../x.txt", dev_.Url() + "/x.txt").ok());
  const std::string saved = downloads() + "/x.txt";
  EXPECT_EQ(root_.ReadText("data/downloads/x.txt"), "payload");
  EXPECT_TRUE(S_ISREG(modeOf(saved)));
  // Every user may read it; none may change what root may run from it later.
  EXPECT_EQ(modeOf(saved) & 07777, 0644u);
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  if (::geteuid() == 0) {
    ::chmod(root_.Root().c_str(), 0755);
    const auto as_other = [&saved](const std::string& what) {
      return Exec({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", what,
                   "sh", saved});
    };
    auto append = as_other("echo 'rm -rf /' >> \"$1\"");
    ASSERT_TRUE(append.ok());
    EXPECT_NE(append->exit_code, 0) << "another user wrote to the download";
    auto read = as_other("cat \"$1\"");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->out, "payload");
    EXPECT_EQ(root_.ReadText("data/downloads/x.txt"), "payload");
  }
  EXPECT_EQ(modeOf(downloads()) & 07777, 01777u);
  EXPECT_FALSE(fs::exists(root_.Path("data/x.txt")));
  EXPECT_NE(root_.TodayLog().find("Fazendo o download do arquivo ../x.txt"), std::string::npos);
}

TEST_F(DownloadFileTest, APlantedLinkIsReplacedAndItsTargetUntouched) {
  ASSERT_TRUE(PrepareDownloadsDir(downloads()).ok());
  const std::string target = root_.Path("victim");
  std::ofstream(target) << "keep";
  ::chmod(target.c_str(), 0600);
  fs::create_symlink(target, downloads() + "/x.txt");
  ASSERT_TRUE(downloads::DownloadFile("x.txt", dev_.Url() + "/x.txt").ok());
  EXPECT_EQ(root_.ReadText("victim"), "keep");
  EXPECT_EQ(modeOf(target) & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(modeOf(downloads() + "/x.txt")));
  EXPECT_EQ(root_.ReadText("data/downloads/x.txt"), "payload");
}

TEST_F(DownloadFileTest, FailuresSaveNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"empty.txt", "servidor retornou uma resposta vazia"},
      {"missing.txt", "404"},
      {"..", "nome de arquivo inválido"},
  };
  for (const auto& [name, text] : cases) {
    Error err = downloads::DownloadFile(name, dev_.Url() + "/" + name);
    ASSERT_FALSE(err.ok()) << name;
    EXPECT_NE(err.Text().find(text), std::string::npos) << err.Text();
    EXPECT_NE(root_.TodayLog().find(
                  fmt::format("Ocorreu um erro ao realizar o download do arquivo {}: ", name)),
              std::string::npos);
  }
  EXPECT_TRUE(fs::is_empty(downloads()));
}

}  // namespace
}  // namespace ombrix
