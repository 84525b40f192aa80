#include "actions/systemd_units.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "dbus_bus.h"
#include "test_root.h"

namespace ombrix {
namespace {

using Job = sdbus::Struct<std::string, std::string, std::string>;

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.StartMock(testing::SystemdTemplate(), "org.freedesktop.systemd1"));
  }

  void addUnit(const std::string& name, const std::string& load, const std::string& active,
               const std::string& sub) {
    mock()
        ->callMethod("AddUnit")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(name, load, active, sub);
  }
  void setJobResult(const std::string& name, const std::string& result) {
    mock()
        ->callMethod("SetJobResult")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(name, result);
  }
  std::vector<Job> jobs() {
    std::vector<Job> out;
    mock()->callMethod("GetJobs").onInterface("org.freedesktop.DBus.Mock").storeResultsTo(out);
    return out;
  }
  std::unique_ptr<sdbus::IProxy> mock() {
    return bus_.Proxy("org.freedesktop.systemd1", "/org/freedesktop/systemd1");
  }
  // Never the machine's own manager, whatever happens to the private bus.
  std::string noPrivateSocket() const { return "unix:path=" + root_.Path("no-systemd-private"); }

  testing::TestRoot root_;
  testing::PrivateSystemBus bus_{root_.Root()};
};

TEST_F(ServicesTest, ListsLoadedServicesInTheManagersOrder) {
  addUnit("sshd.service", "loaded", "active", "running");
  addUnit("one-shot.service", "loaded", "active", "exited");
  addUnit("gone.service", "not-found", "inactive", "dead");
  addUnit("odd.service", "NOT-FOUND", "inactive", "dead");
  addUnit("broken.service", "loaded", "failed", "failed");
  addUnit("cron.socket", "loaded", "active", "listening");
  addUnit("a.service-helper.service", "masked", "inactive", "dead");

  EXPECT_EQ(
      ListServices(noPrivateSocket()),
      R"([{"full_name":"sshd.service","name":"sshd","start_mode":"active","started":"True"},)"
      R"({"full_name":"one-shot.service","name":"one-shot","start_mode":"active","started":"False"},)"
      R"({"full_name":"broken.service","name":"broken","start_mode":"failed","started":"False"},)"
      R"({"full_name":"a.service-helper.service","name":"a-helper","start_mode":"inactive","started":"False"}])");
  EXPECT_NE(root_.TodayLog().find("Obtendo a lista de serviços do equipamento"), std::string::npos);
}

TEST_F(ServicesTest, NoServicesIsAnEmptyList) {
  EXPECT_EQ(ListServices(noPrivateSocket()), "[]");
}

TEST_F(ServicesTest, JobsEndWithTheirOwnResult) {
  addUnit("sshd.service", "loaded", "active", "running");
  addUnit("broken.service", "loaded", "failed", "failed");
  setJobResult("broken.service", "failed");
  setJobResult("slow.service", "timeout");
  addUnit("slow.service", "loaded", "inactive", "dead");

  // The stand-in ends every job before its reply and announces another job's removal first.
  EXPECT_TRUE(ManageService("sshd", "start", noPrivateSocket()).ok());
  EXPECT_TRUE(ManageService("sshd", "STOP", noPrivateSocket()).ok());
  EXPECT_TRUE(ManageService("sshd", "Restart", noPrivateSocket()).ok());
  Error failed = ManageService("broken", "start", noPrivateSocket());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.Text(), "Erro ao executar a ação start no serviço broken.service: failed");
  Error timed_out = ManageService("slow", "restart", noPrivateSocket());
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.Text(), "Erro ao executar a ação restart no serviço slow.service: timeout");

  const std::vector<Job> expected = {{"StartUnit", "sshd.service", "replace"},
                                     {"StopUnit", "sshd.service", "replace"},
                                     {"RestartUnit", "sshd.service", "replace"},
                                     {"StartUnit", "broken.service", "replace"},
                                     {"RestartUnit", "slow.service", "replace"}};
  EXPECT_EQ(jobs(), expected);
  const std::string log = root_.TodayLog();
  EXPECT_NE(log.find("NOTICE - Executando ação STOP no serviço sshd.service"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR - Erro ao executar a ação start no serviço broken.service: failed"),
            std::string::npos)
      << log;
}

// A job the manager never ends does not hold the command's task: the wait has a limit.
TEST_F(ServicesTest, AJobThatNeverEndsIsBoundedByTheLimit) {
  addUnit("stuck.service", "loaded", "activating", "start");
  setJobResult("stuck.service", "");
  const auto started = std::chrono::steady_clock::now();
  Error err = ManageService("stuck", "start", noPrivateSocket(), std::chrono::milliseconds(300));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("sem resultado após 300 ms"), std::string::npos) << err.Text();
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_NE(root_.TodayLog().find(
                "ERROR - Ocorreu um erro ao executar a ação start no serviço stuck.service"),
            std::string::npos)
      << root_.TodayLog();
}

TEST_F(ServicesTest, AnotherVerbIsRefusedWithoutAJob) {
  addUnit("sshd.service", "loaded", "active", "running");
  Error err = ManageService("sshd", "reload", noPrivateSocket());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "Opção reload inválida para o serviço sshd.service");
  EXPECT_TRUE(jobs().empty());
  EXPECT_NE(root_.TodayLog().find("ERROR - Opção reload inválida para o serviço sshd.service"),
            std::string::npos);
}

TEST_F(ServicesTest, ACallTheManagerRefusesIsLoggedAndReturned) {
  Error err = ManageService("missing", "start", noPrivateSocket());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("Unit missing.service not found."), std::string::npos) << err.Text();
  EXPECT_NE(
      root_.TodayLog().find("Ocorreu um erro ao executar a ação start no serviço missing.service "),
      std::string::npos)
      << root_.TodayLog();
}

TEST_F(ServicesTest, ConcurrentJobsEachWaitForTheirOwn) {
  for (const char* u : {"a.service", "b.service", "c.service", "d.service"})
    addUnit(u, "loaded", "active", "running");
  setJobResult("b.service", "failed");
  setJobResult("d.service", "canceled");
  std::vector<std::thread> threads;
  Error results[4];
  const char* names[4] = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k)
        results[i] = ManageService(names[i], "restart", noPrivateSocket());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(results[0].ok());
  EXPECT_EQ(results[1].Text(), "Erro ao executar a ação restart no serviço b.service: failed");
  EXPECT_TRUE(results[2].ok());
  EXPECT_EQ(results[3].Text(), "Erro ao executar a ação restart no serviço d.service: canceled");
}

TEST(ServicesNoBus, AnUnreachableManagerGivesAnEmptyListAndAFailedAction) {
  testing::TestRoot root;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.Path("no-bus")).c_str(), 1);
  const std::string private_socket = "unix:path=" + root.Path("no-private");
  const std::string list = ListServices(private_socket);
  Error managed = ManageService("sshd", "start", private_socket);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(list, "[]");
  // Nothing was started: the caller learns it.
  ASSERT_FALSE(managed.ok());
  EXPECT_NE(managed.Text().find("conexão com unix:path=" + root.Path("no-private")),
            std::string::npos)
      << managed.Text();
  const std::string log = root.TodayLog();
  EXPECT_NE(log.find("Erro ao estabelecer conexão com o Dbus do sistema:  conexão com unix:path=" +
                     root.Path("no-private")),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Erro ao obter a lista de serviços"), std::string::npos) << log;
}

TEST(ServicesNoBus, ABusWithoutTheManagerFailsTheListing) {
  testing::TestRoot root;
  testing::PrivateSystemBus bus(root.Root());
  ASSERT_TRUE(bus.Up());
  EXPECT_EQ(ListServices("unix:path=" + root.Path("no-private")), "[]");
  EXPECT_NE(root.TodayLog().find("Erro ao obter a lista de serviços: "), std::string::npos)
      << root.TodayLog();
}

}  // namespace
}  // namespace ombrix
