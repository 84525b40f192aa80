#include "active_user.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dbus_bus.h"
#include "test_root.h"

namespace ombrix {
namespace {

constexpr const char kBuscando[] = "Buscando usuário com sessão ativa";
constexpr const char kFallback[] =
    "Não foi possível obter o usuário com sessão ativa, tentando obter informações do usuário que "
    "está "
    "executando o Agente";
constexpr const char kLookupError[] = "Erro ao buscar usuário com sessão ativa: ";
constexpr const char kConnectError[] = "Erro ao estabelecer conexão com o Dbus de login: ";

int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

class ActiveUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.StartMock("logind", "org.freedesktop.login1"));
    nobody_ = ::getpwnam("nobody");
    ASSERT_NE(nobody_, nullptr);
  }

  std::string addSession(const std::string& id, const std::string& seat, uint32_t uid,
                         const std::string& name, bool active) {
    std::string path;
    bus_.Proxy("org.freedesktop.login1", "/org/freedesktop/login1")
        ->callMethod("AddSession")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(id, seat, uid, name, active)
        .storeResultsTo(path);
    return path;
  }
  void addSeat(const std::string& seat) {
    std::string path;
    bus_.Proxy("org.freedesktop.login1", "/org/freedesktop/login1")
        ->callMethod("AddSeat")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(seat)
        .storeResultsTo(path);
  }

  testing::TestRoot root_;
  testing::PrivateSystemBus bus_{root_.Root()};
  const passwd* nobody_ = nullptr;
};

TEST_F(ActiveUserTest, TheUserOfTheActiveSessionOfSeat0) {
  addSession("c1", "seat0", nobody_->pw_uid, "nobody", true);
  auto user = GetActiveUser();
  ASSERT_TRUE(user.ok()) << user.error().Text();
  EXPECT_TRUE(user->FromLoginManager);
  EXPECT_EQ(user->Account.Uid, std::to_string(nobody_->pw_uid));
  EXPECT_EQ(user->Account.Gid, std::to_string(nobody_->pw_gid));
  EXPECT_EQ(user->Account.Username, "nobody");
  EXPECT_EQ(user->Account.HomeDir, nobody_->pw_dir);
  const std::string log = root_.TodayLog();
  EXPECT_NE(log.find(kBuscando), std::string::npos);
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  EXPECT_EQ(log.find(kFallback), std::string::npos) << log;
}

TEST_F(ActiveUserTest, NoActiveSessionOnSeat0FallsBackToTheCaller) {
  addSeat("seat0");
  // An active session elsewhere does not count.
  addSession("c7", "seat1", nobody_->pw_uid, "nobody", true);
  auto user = GetActiveUser();
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE(user->FromLoginManager);
  EXPECT_EQ(user->Account.Uid, std::to_string(::getuid()));
  // Nobody at the seat is no failure: no ERROR line, only the fallback's.
  const std::string log = root_.TodayLog();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("nenhuma sessão ativa no seat0"), std::string::npos) << log;
  EXPECT_NE(log.find(kFallback), std::string::npos) << log;
}

TEST_F(ActiveUserTest, AUserIdUnknownToTheUserDatabaseFallsBackWithoutAnErrorLine) {
  addSession("c2", "seat0", 4242424, "ghost", true);
  auto user = GetActiveUser();
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE(user->FromLoginManager);
  EXPECT_EQ(user->Account.Uid, std::to_string(::getuid()));
  const std::string log = root_.TodayLog();
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find(kFallback), std::string::npos) << log;
}

TEST_F(ActiveUserTest, AnActiveSessionThatCannotBeReadFails) {
  addSeat("seat0");
  const sdbus::Struct<std::string, sdbus::ObjectPath> gone{
      "c9", sdbus::ObjectPath("/org/freedesktop/login1/session/c9")};
  bus_.Proxy("org.freedesktop.login1", "/org/freedesktop/login1/seat/seat0")
      ->setProperty("ActiveSession")
      .onInterface("org.freedesktop.login1.Seat")
      .toValue(gone);
  auto user = GetActiveUser();
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE(user->FromLoginManager);
  const std::string log = root_.TodayLog();
  EXPECT_NE(log.find(kLookupError), std::string::npos) << log;
  EXPECT_NE(log.find(kFallback), std::string::npos) << log;
}

TEST_F(ActiveUserTest, RepeatedLookupsLeaveNoConnectionOpen) {
  addSession("c1", "seat0", nobody_->pw_uid, "nobody", true);
  ASSERT_TRUE(GetActiveUser().ok());
  const int before = openFds();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(GetActiveUser().ok());
  EXPECT_EQ(openFds(), before);
}

TEST(ActiveUserNoBus, AnUnreachableBusLogsBothLinesAndFallsBack) {
  testing::TestRoot root;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.Path("no-bus")).c_str(), 1);
  auto user = GetActiveUser();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE(user->FromLoginManager);
  EXPECT_EQ(user->Account.Uid, std::to_string(::getuid()));
  const std::string log = root.TodayLog();
  EXPECT_NE(log.find(kConnectError), std::string::npos) << log;
  EXPECT_NE(log.find(kLookupError), std::string::npos) << log;
  EXPECT_NE(log.find(kFallback), std::string::npos) << log;
}

TEST(ActiveUserNoBus, ABusWithoutTheLoginManagerFallsBack) {
  testing::TestRoot root;
  testing::PrivateSystemBus bus(root.Root());
  ASSERT_TRUE(bus.Up());
  auto user = GetActiveUser();
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE(user->FromLoginManager);
  const std::string log = root.TodayLog();
  EXPECT_EQ(log.find(kConnectError), std::string::npos) << log;
  EXPECT_NE(log.find(kLookupError), std::string::npos) << log;
}

TEST(LookupUserId, KnownAndUnknown) {
  auto root = LookupUserId(0);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->Username, "root");
  EXPECT_EQ(root->Uid, "0");
  EXPECT_EQ(root->HomeDir, "/root");
  EXPECT_FALSE(LookupUserId(4242424).has_value());
}

}  // namespace
}  // namespace ombrix
