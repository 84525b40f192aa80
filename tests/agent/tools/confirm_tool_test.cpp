#include "tools/confirm_tool.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "dev_service.h"
#include "settings.h"
#include "test_root.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using ombrix::testing::DevService;
using ombrix::testing::TestRoot;

constexpr char kBinaryPath[] = "/core/main/agent_update/omconfirm/bin/1.0%2B1/linux-amd64";

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class ConfirmToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev_.Up());
    root_.WriteConf(R"({"log_level": 6, "host": "127.0.0.1", "port": )" +
                    std::to_string(dev_.Port()) + R"(, "ssl": false})");
    fs::create_directories(root_.Path("bin"));
  }

  // The server offers version 1.0+1 with the given bytes and announces md5 (and sha256).
  void offer(const std::string& bytes, const std::string& md5, const std::string& sha256 = "") {
    writeFile(dev_.Files() + "/core/main/agent_update/omconfirm/linux-amd64.json",
              R"({"Version": "1.0+1", "Sha256": ")" + sha256 + R"(", "Md5Sum": ")" + md5 + R"("})");
    writeFile(dev_.Files() + "/core/main/agent_update/omconfirm/bin/1.0+1/linux-amd64", bytes);
  }
  void install(const std::string& bytes) {
    writeFile(program(), bytes);
    ::chmod(program().c_str(), 0755);
  }
  std::string program() const { return GetPaths().ConfirmFile; }
  std::string installed() const { return root_.ReadText("bin/confirm/omconfirm"); }
  int downloads() const {
    int n = 0;
    for (const auto& r : dev_.Requests()) n += r["target"] == kBinaryPath;
    return n;
  }
  std::set<std::string> folder() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(GetPaths().ConfirmDir))
      names.insert(e.path().filename());
    return names;
  }
  // Runs the check while another task reads the program path over and over: each read must
  // find no file or one of the whole programs given, never anything else.
  void checkWatched(const std::set<std::string>& allowed) {
    std::atomic<bool> done = false;
    std::set<std::string> seen;
    std::thread watcher([&] {
      while (!done) {
        std::ifstream in(program(), std::ios::binary);
        if (in) seen.insert(std::string(std::istreambuf_iterator<char>(in), {}));
      }
    });
    CheckOmConfirmInstallation();
    done = true;
    watcher.join();
    for (const auto& content : seen) EXPECT_TRUE(allowed.count(content)) << "seen: " << content;
  }

  TestRoot root_;
  DevService dev_{root_.Path("dev")};
};

TEST(Md5Hex, IsLowerCaseHexadecimal) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// The SHA-256 digest of a text: its 32 bytes in Base64 (as the update documents give it) and
// in hexadecimal.
std::pair<std::string, std::string> sha256Of(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len))));
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02X}", md[i]);
  return {b64, hex};
}

// When the server gives a SHA-256 digest, that digest decides; MD5 only where it gives nothing
// else. A digest that is neither Base64 of 32 bytes nor 64 hexadecimal digits is refused.
TEST_F(ConfirmToolTest, TheOfferedSha256DecidesWhenTheServerGivesOne) {
  const std::string good = "programa v2";
  const auto [b64, hex] = sha256Of(good);
  const auto [other_b64, other_hex] = sha256Of("programa adulterado");
  struct Case {
    const char* name;
    std::string sha256, md5;
    bool installed;
  } cases[] = {
      {"SHA-256 in Base64, a stale MD5", b64, Md5Hex("programa v1"), true},
      {"SHA-256 in hexadecimal, no MD5", hex, "", true},
      {"a SHA-256 of other bytes, the right MD5", other_b64, Md5Hex(good), false},
      {"a SHA-256 that is no digest, the right MD5", "c2hh", Md5Hex(good), false},
      {"no SHA-256: the MD5", "", Md5Hex(good), true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(program());
    offer(good, c.md5, c.sha256);
    CheckOmConfirmInstallation();
    EXPECT_EQ(fs::exists(program()), c.installed) << c.name;
    if (c.installed) {
      EXPECT_EQ(installed(), good) << c.name;
    }
  }
  // Installed and matching the offered SHA-256: nothing is fetched, whatever the MD5 says.
  offer(good, "", b64);
  const int before = downloads();
  CheckOmConfirmInstallation();
  EXPECT_EQ(downloads(), before);
  // Another offered build with its SHA-256 replaces it.
  offer("programa v3", "", sha256Of("programa v3").first);
  CheckOmConfirmInstallation();
  EXPECT_EQ(installed(), "programa v3");
  EXPECT_NE(root_.TodayLog().find("o SHA-256 do arquivo baixado"), std::string::npos);
}

TEST_F(ConfirmToolTest, AnAbsentProgramIsDownloadedAndMadeExecutable) {
  offer("programa v2", Md5Hex("programa v2"));
  CheckOmConfirmInstallation();
  EXPECT_EQ(installed(), "programa v2");
  struct stat st {};
  ASSERT_EQ(::stat(program().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mode & S_IFMT, static_cast<unsigned>(S_IFREG));
  EXPECT_EQ(downloads(), 1);
  EXPECT_EQ(folder(), std::set<std::string>{"omconfirm"});
  const std::string log = root_.TodayLog();
  EXPECT_NE(log.find("Utilitário de confirmação de acesso remoto não se encontra instalado. "
                     "Fazendo o download..."),
            std::string::npos);
  EXPECT_NE(log.find("Utilitário de confirmação de acesso remoto instalado com sucesso"),
            std::string::npos);
}

TEST_F(ConfirmToolTest, TheRightDigestDownloadsNothing) {
  install("programa v2");
  offer("programa v2", Md5Hex("programa v2"));
  CheckOmConfirmInstallation();
  EXPECT_EQ(downloads(), 0);
  EXPECT_EQ(installed(), "programa v2");
  EXPECT_NE(root_.TodayLog().find(
                "Utilitário de confirmação de acesso remoto já se encontra instalado e atualizado"),
            std::string::npos);
}

TEST_F(ConfirmToolTest, ADifferentDigestReplacesTheProgramWhole) {
  install("programa v1");
  offer("programa v2", Md5Hex("programa v2"));
  checkWatched({"programa v1", "programa v2"});
  EXPECT_EQ(installed(), "programa v2");
  EXPECT_EQ(downloads(), 1);
  EXPECT_EQ(folder(), std::set<std::string>{"omconfirm"});
  const std::string log = root_.TodayLog();
  EXPECT_NE(
      log.find(
          "Uma versão mais nova está disponível para o utilitário de confirmação de acesso remoto. "
          "Atualizando..."),
      std::string::npos);
  EXPECT_NE(log.find("Utilitário de confirmação de acesso remoto atualizado com sucesso"),
            std::string::npos);
}

TEST_F(ConfirmToolTest, ADownloadThatFailsItsDigestKeepsThePreviousProgram) {
  install("programa v1");
  offer("programa adulterado", Md5Hex("programa v2"));
  checkWatched({"programa v1"});
  EXPECT_EQ(installed(), "programa v1");
  EXPECT_EQ(downloads(), 1);
  EXPECT_EQ(folder(), std::set<std::string>{"omconfirm"});
  EXPECT_NE(root_.TodayLog().find(
                "Falha ao buscar atualizações para o utilitário de confirmação de acesso remoto:  "
                "o MD5 do arquivo baixado"),
            std::string::npos);

  // Without a previous program nothing stays behind either.
  fs::remove(program());
  CheckOmConfirmInstallation();
  EXPECT_EQ(folder(), std::set<std::string>{});
  EXPECT_NE(
      root_.TodayLog().find("Falha ao baixar o utilitário de confirmação de acesso remoto:  o MD5"),
      std::string::npos);
}

TEST_F(ConfirmToolTest, AnEmptyDigestIsRejectedEveryTime) {
  offer("programa v2", "");
  for (int i = 0; i < 2; ++i) CheckOmConfirmInstallation();
  EXPECT_FALSE(fs::exists(program()));
  EXPECT_EQ(downloads(), 2);

  install("programa v1");
  for (int i = 0; i < 2; ++i) CheckOmConfirmInstallation();
  EXPECT_EQ(installed(), "programa v1");
  EXPECT_EQ(downloads(), 4);
  EXPECT_EQ(folder(), std::set<std::string>{"omconfirm"});
}

TEST_F(ConfirmToolTest, FailuresBeforeTheDownloadLeaveTheProgramAlone) {
  install("programa v1");
  // Information that is not JSON.
  writeFile(dev_.Files() + "/core/main/agent_update/omconfirm/linux-amd64.json", "<html>");
  CheckOmConfirmInstallation();
  EXPECT_NE(root_.TodayLog().find("Falha ao buscar as informacoes do utilitário de confirmação de "
                                  "acesso remoto no servidor: "),
            std::string::npos);
  // A program the server does not have.
  writeFile(dev_.Files() + "/core/main/agent_update/omconfirm/linux-amd64.json",
            R"({"Version": "9", "Md5Sum": "0123"})");
  CheckOmConfirmInstallation();
  EXPECT_EQ(installed(), "programa v1");
  EXPECT_EQ(folder(), std::set<std::string>{"omconfirm"});
  EXPECT_NE(root_.TodayLog().find(
                "Falha ao buscar atualizações para o utilitário de confirmação de acesso remoto:  "
                "404"),
            std::string::npos);
}

TEST_F(ConfirmToolTest, TwoProvisioningsAtOnceDownloadOnce) {
  offer("programa v2", Md5Hex("programa v2"));
  // A slow server, so the second run starts while the first one downloads.
  dev_.Script(
      {{"path", "/core/main/agent_update/omconfirm/bin/1.0+1/linux-amd64"}, {"delay_ms", 300}});
  std::thread other([] { CheckOmConfirmInstallation(); });
  CheckOmConfirmInstallation();
  other.join();
  EXPECT_EQ(downloads(), 1);
  EXPECT_EQ(installed(), "programa v2");
  EXPECT_EQ(folder(), std::set<std::string>{"omconfirm"});
}

}  // namespace
}  // namespace ombrix
