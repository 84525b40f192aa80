#include "actions/power.h"

#include <grp.h>
#include <pwd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_path.h"
#include "test_root.h"

namespace ombrix {
namespace {

std::string waitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

TEST(Power, RebootAndShutdownStartShutdownWithTheirArguments) {
  testing::TestRoot root;
  testing::FakePath path(root.Path("bin"));
  path.Program("shutdown", "echo \"$@\" >> " + root.Path("calls") + "\n");

  EXPECT_TRUE(Reboot().ok());
  EXPECT_EQ(waitForFile(root.Path("calls")), "-r now\n");
  std::filesystem::remove(root.Path("calls"));
  EXPECT_TRUE(Shutdown().ok());
  EXPECT_EQ(waitForFile(root.Path("calls")), "-h now\n");

  const std::string log = root.TodayLog();
  EXPECT_NE(log.find("NOTICE - Reiniciando o equipamento"), std::string::npos) << log;
  EXPECT_NE(log.find("NOTICE - Desligando o equipamento"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
}

TEST(Power, AMissingShutdownProgramIsLogged) {
  testing::TestRoot root;
  {
    testing::FakePath nothing(root.Path("empty"), false);
    EXPECT_FALSE(Reboot().ok());
    EXPECT_FALSE(Shutdown().ok());
  }
  const std::string log = root.TodayLog();
  EXPECT_NE(
      log.find(
          "Erro ao tentar reiniciar o equipamento:  exec: \"shutdown\": programa não encontrado"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("Erro ao tentar desligar o equipamento: "), std::string::npos) << log;
}

TEST(RunCommand, OutputOrTheCollectedTextsOfTheFailure) {
  testing::TestRoot root;
  auto ok = RunCommand("sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(*ok, "out\n");

  auto failed = RunCommand("sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "out\n err\n exit status 3");

  auto missing = RunCommand("ombrix-no-such-program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "  exec: \"ombrix-no-such-program\": programa não encontrado no $PATH");
}

TEST(RunCommand, AsAUserWithThatUsersIdsAndGroupsOnly) {
  testing::TestRoot root;
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const UserAccount user{.Uid = std::to_string(nobody->pw_uid),
                         .Gid = std::to_string(nobody->pw_gid),
                         .Username = "nobody",
                         .HomeDir = nobody->pw_dir};
  auto ids = RunCommand("sh", {"-c", "id -u; id -g; id -G"}, &user);
  ASSERT_TRUE(ids.ok()) << ids.error().Text();
  // nobody belongs to no group but its own: nothing of the agent's (root's) groups remains.
  EXPECT_EQ(*ids, fmt::format("{0}\n{1}\n{1}\n", nobody->pw_uid, nobody->pw_gid));
  EXPECT_NE(root.TodayLog().find(
                fmt::format("Vou rodar o comando sh com o uid {} e gid {} do usuário nobody",
                            nobody->pw_uid, nobody->pw_gid)),
            std::string::npos);

  UserAccount broken = user;
  broken.Uid = "12x";
  EXPECT_FALSE(RunCommand("true", {}, &broken).ok());
}

}  // namespace
}  // namespace ombrix
