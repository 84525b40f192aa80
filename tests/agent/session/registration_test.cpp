#include "session/registration.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "conf.h"
#include "dev_service.h"
#include "eventually.h"
#include "fake_path.h"
#include "files.h"
#include "http_client.h"
#include "lazy_library.h"
#include "log.h"
#include "server.h"
#include "test_root.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Registration, DecodesTheRegistrationAnswerLikeTheServerMeansIt) {
  struct Case {
    const char* body;
    bool ok;
    int64_t id;
    const char* uuid;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id": 17, "uuid": "abc"})", true, 17, "abc", ""},
      {R"({"uuid": "abc", "id": 9223372036854775807, "extra": [1]})", true, INT64_MAX, "abc", ""},
      {R"({"id": null, "uuid": null})", true, 0, "", ""},
      {"{}", true, 0, "", ""},
      {"null", true, 0, "", ""},
      {R"({"id": "17", "uuid": "abc"})", false, 0, "",
       "json: não é possível converter string em registrationResp.id do tipo int64"},
      {R"({"id": 17.5, "uuid": "abc"})", false, 0, "",
       "json: não é possível converter number 17.5 em registrationResp.id do tipo int64"},
      {R"({"id": 1e3})", false, 0, "", "não é possível converter number"},
      {R"({"id": 9223372036854775808})", false, 0, "", "não é possível converter number"},
      {R"({"id": 17, "uuid": 5})", false, 0, "",
       "json: não é possível converter number 5 em registrationResp.uuid do tipo string"},
      {R"({"id": 17, "uuid": {"a": 1}})", false, 0, "", "não é possível converter object"},
      {R"([17, "abc"])", false, 0, "", "json: não é possível converter array em registrationResp"},
      {R"("abc")", false, 0, "", "não é possível converter string em registrationResp"},
      {"isto não é json", false, 0, "", "syntax error"},
      {R"({"id": 17} lixo)", false, 0, "", "syntax error"},
      {"", false, 0, "", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodeRegistration(c.body);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Text());
    if (c.ok) {
      EXPECT_EQ(r->ID, c.id);
      EXPECT_EQ(r->UUID, c.uuid);
    } else {
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    }
  }
}

TEST(Registration, RefusesAnswersNestedTooDeeplyBeforeParsing) {
  // Every writer of ours recurses: such an answer would run a task out of stack.
  for (const std::string& body :
       {std::string(200000, '['),
        "{\"a\":" + std::string(100, '[') + "1" + std::string(100, ']') + "}"}) {
    auto r = DecodeEquipmentGetAction(body);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("aninhamento"), std::string::npos) << r.error().Text();
  }
  // Brackets inside strings are text, not nesting.
  auto r = DecodeEquipmentGetAction(R"({"action": ")" + std::string(1000, '[') + R"("})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Action, std::string(1000, '['));
}

TEST(Registration, DecodesTheActionRecord) {
  auto a = DecodeEquipmentGetAction(R"({"action": "uninstall", "reason": "contrato", "host": 1})");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Action, "uninstall");
  EXPECT_EQ(a->Reason, "contrato");
  EXPECT_FALSE(DecodeEquipmentGetAction(R"({"action": 1})").ok());
  EXPECT_FALSE(DecodeEquipmentGetAction(R"({"action": "x", "reason": false})").ok());
  auto quoted = DecodeEquipmentGetAction(R"("updateInventory")");
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error().Text(), "json: não é possível converter string em EquipmentGetAction");
}

TEST(Registration, SettingsChangesHoldExactlyTheTwelveKeys) {
  const Json answer = {{"action", "update_config"},
                       {"host", "novo.example"},
                       {"ssl", "true"},
                       {"broker_port", 1884},
                       {"id", 99},
                       {"log_level", 6},
                       {"monitoring_beat", nullptr}};
  const Json changes = SettingsChanges(answer);
  EXPECT_EQ(changes, (Json{{"host", "novo.example"},
                           {"ssl", "true"},
                           {"port", nullptr},
                           {"broker_host", nullptr},
                           {"broker_ssl", nullptr},
                           {"broker_port", 1884},
                           {"whitelabel_url", nullptr},
                           {"icon_url", nullptr},
                           {"create_shortcut_on_desktop", nullptr},
                           {"shortcut_name", nullptr},
                           {"monitoring_beat", nullptr},
                           {"org_token", nullptr}}));
  EXPECT_EQ(SettingsChanges(Json(nullptr)).size(), 12u);
}

// Against the development service, with a registered or unregistered conf.json.
class RegistrationService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev_.Up());
    fake_path_.Program("bash",
                       "echo \"$1\" >> " + root_.Path("bash-calls") +
                           "\nrm -rf -- \"$(dirname \"$1\")\" \"/tmp/log.$(basename \"$1\")\"\n");
    // The VNC check of the settings sync: x11vnc present, and a package manager that only
    // notes what it is asked (found before the machine's own).
    fake_path_.Program("x11vnc", "echo 'x11vnc: 0.9.16 lastmod: 2019-01-05'\n");
    fake_path_.Program("yum", "echo \"$*\" >> " + root_.Path("yum-calls") + "\n");
  }
  // The cycle itself is tested by the inventory's own tests; here only the request counts.
  const InventoryStarter starter_ = [](bool force) {
    LogEntry{.Level = kInfo, .Msg = fmt::format("inventário pedido (forçado: {})", force)}.New();
  };
  // What the query's answers act on: this test's own parts.
  const EquipmentQueryParts query_{.startInventory = starter_,
                                   .collectors = std::make_shared<ChildSet>()};

  // The installer's conf.json, plus the given members.
  void writeConf(const std::string& more = "") {
    root_.WriteConf(fmt::format(
        R"({{"host": "127.0.0.1", "port": {}, "ssl": false, "client_id": 5, "org_id": 3,
        "token": "segredo-123", "shortcut_name": "Chamados", "monitoring_beat": "true",
        "broker_host": "mqtt.example", "log_level": 6{}}})",
        dev_.Port(), more));
  }
  void writeRegistered(const std::string& more = "") {
    writeConf(R"(, "id": 17, "uuid": "abc", "org_token": "org-segredo")" + more);
  }
  Json conf() const { return ReadJSONFile(root_.Path("etc/conf.json")).value(); }
  std::string confText() const { return root_.ReadText("etc/conf.json"); }
  Json requests(const std::string& path) const {
    Json out = Json::array();
    for (const auto& r : dev_.Requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }
  void answerQuery(const Json& body, int status = 200) {
    dev_.Script({{"path", "/equipment/equipment_get.json"},
                 {"status", status},
                 {"body", body},
                 {"times", 1}});
  }

  bool waitForLog(const std::string& what) const {
    for (int i = 0; i < 250; ++i) {
      if (root_.TodayLog().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing::TestRoot root_;
  testing::DevService dev_{root_.Root()};
  // An uninstall answer starts the uninstall script through bash: here a stand-in records the
  // script and removes it with its progress log, so the machine's installation, processes and
  // users' desktops are never touched.
  testing::FakePath fake_path_{root_.Path("fake-bin")};
};

TEST_F(RegistrationService, CheckEquipmentRegNeedsTheWholeIdentity) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"id": 1, "uuid": "u", "client_id": 2, "token": "t", "org_id": 3})", true},
      {R"({"id": 0, "uuid": "u", "client_id": 2, "token": "t", "org_id": 3})", false},
      {R"({"id": 1, "uuid": "", "client_id": 2, "token": "t", "org_id": 3})", false},
      {R"({"id": 1, "uuid": "u", "token": "t", "org_id": 3})", false},
      {R"({"id": 1, "uuid": "u", "client_id": 2, "org_id": 3})", false},
      {R"({"id": 1, "uuid": "u", "client_id": 2, "token": "t"})", false},
      {R"({"id": "1", "uuid": "u", "client_id": 2, "token": "t", "org_id": 3})", false},
  };
  for (const auto& [text, want] : cases) {
    root_.WriteConf(text);
    EXPECT_EQ(CheckEquipmentReg(), want) << text;
  }
  const std::string log = root_.TodayLog();
  EXPECT_EQ(count(log, " - DEBUG - Verificando se equipamento encontra-se registrado"), 7u);
  EXPECT_EQ(count(log, " - DEBUG - Equipamento registrado\x1b"), 1u);
  EXPECT_EQ(count(log, " - DEBUG - Equipamento não registrado\x1b"), 6u);
}

TEST_F(RegistrationService, RegistrationSendsTheBodyAndStoresTheIdentity) {
  writeConf();
  const Json before = conf();
  dev_.Script({{"path", "/equipment/equipment_reg.json"},
               {"status", 200},
               {"body", R"({"id": 17, "uuid": "abc"})"}});
  ASSERT_TRUE(EquipmentReg().ok());

  const Json reqs = requests("/equipment/equipment_reg.json");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(reqs[0]["body"],
            fmt::format(R"({{"client_id":5,"json":"true","name":"{}","token":"segredo-123"}})",
                        HostName()));
  // Every other value is kept (the record's 19 keys, with defaults where the installer wrote none).
  Json want = ConfData::FromJSON(before).ToJSON();
  want["id"] = 17;
  want["uuid"] = "abc";
  EXPECT_EQ(conf(), want);
  EXPECT_TRUE(CheckEquipmentReg());

  const std::string log = root_.TodayLog();
  EXPECT_NE(log.find(" - NOTICE - Registrando equipamento"), std::string::npos);
  EXPECT_NE(log.find(fmt::format(" - DEBUG - Dados enviados para registro do equipamento:  "
                                 "map[client_id:5 json:true name:{}]",
                                 HostName())),
            std::string::npos);
  EXPECT_NE(
      log.find(" - DEBUG - Resposta do servidor para registro do equipamento:  &{Status:200 OK "),
      std::string::npos);
  EXPECT_EQ(log.find("segredo-123"), std::string::npos) << "the token reached the log";
}

TEST_F(RegistrationService, RegistrationFailuresAndUnusableAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* error;   // the returned error, or empty
    const char* logged;  // the decode error logged, or empty
  };
  const Case cases[] = {
      {"server error", 500, "falha interna", "500 Internal Server Error - falha interna", ""},
      {"not found", 404, "", "404 Not Found - ", ""},
      {"not JSON", 200, "isto não é json", "",
       "Erro ao decodificar a resposta JSON do servidor:  "},
      {"wrong types", 200, R"({"id": "17", "uuid": "abc"})", "",
       "Erro ao decodificar a resposta JSON do servidor:  json: não é possível converter string em "
       "registrationResp.id do tipo int64"},
      {"deep", 200, std::string(100000, '['), "", "níveis de aninhamento"},
      {"huge", 200, R"({"id": 17, "uuid": ")" + std::string(2 * kMaxServerAnswer, 'a') + "\"}",
       "resposta maior que", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConf();
    const std::string before = confText();
    dev_.Script({{"path", "/equipment/equipment_reg.json"},
                 {"status", c.status},
                 {"body", c.body},
                 {"times", 1}});
    Error err = EquipmentReg();
    if (*c.error) {
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    } else {
      EXPECT_TRUE(err.ok()) << err.Text();
      EXPECT_NE(root_.TodayLog().find(c.logged), std::string::npos);
    }
    EXPECT_EQ(confText(), before) << "an unusable answer changed conf.json";
  }
}

TEST_F(RegistrationService, RegistrationLoopRetriesUntilRegistered) {
  writeConf();
  dev_.Script({{"path", "/equipment/equipment_reg.json"},
               {"status", 500},
               {"body", "tente depois"},
               {"times", 2}});
  std::vector<std::chrono::milliseconds> waits;
  EXPECT_TRUE(RegistrationLoop(50ms, starter_, [&](std::chrono::milliseconds d) {
    waits.push_back(d);
    return false;
  }));
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(2, 50ms));
  EXPECT_EQ(requests("/equipment/equipment_reg.json").size(), 3u);
  EXPECT_TRUE(CheckEquipmentReg());
  EXPECT_EQ(conf()["id"], 1);  // the service's first identity
  // Registered at last: the first inventory goes out, forced.
  EXPECT_NE(root_.TodayLog().find("inventário pedido (forçado: true)"), std::string::npos);
  const std::string log = root_.TodayLog();
  EXPECT_EQ(count(log,
                  " - ERROR - Ocorreu um erro ao tentar obter o id do equipamento:  "
                  "500 Internal Server Error - tente depois"),
            2u);
}

TEST_F(RegistrationService, AStopDuringTheWaitEndsTheLoop) {
  writeConf();
  dev_.Script({{"path", "/equipment/equipment_reg.json"}, {"status", 500}, {"times", 5}});
  int waits = 0;
  EXPECT_FALSE(
      RegistrationLoop(1h, starter_, [&](std::chrono::milliseconds) { return ++waits == 2; }));
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(requests("/equipment/equipment_reg.json").size(), 2u);
  EXPECT_FALSE(CheckEquipmentReg());
}

TEST_F(RegistrationService, EquipmentQuerySendsTheAuthenticationFields) {
  writeRegistered();
  answerQuery("updateInventory");
  EquipmentGet(query_);
  const Json reqs = requests("/equipment/equipment_get.json");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(reqs[0]["body"],
            fmt::format(R"({{"agent_version":"2.0.7","client_id":5,"equipment_id":17,)"
                        R"("equipment_uuid":"abc","json":"true","name":"{}","org_id":3,)"
                        R"("token":"segredo-123"}})",
                        HostName()));
  const std::string log = root_.TodayLog();
  EXPECT_NE(log.find(" - NOTICE - Obtendo informações do equipamento"), std::string::npos);
  EXPECT_NE(log.find(" - DEBUG - Dados de Autenticação:  map[agent_version:2.0.7 client_id:5 "),
            std::string::npos);
  EXPECT_NE(log.find(" - DEBUG - Resposta do servidor:  updateInventory\x1b"), std::string::npos);
  EXPECT_EQ(log.find("segredo-123"), std::string::npos) << "the token reached the log";
}

TEST_F(RegistrationService, UpdateConfigWritesTheTwelveSettingsAndChecksTheTools) {
  struct Case {
    const char* name;
    Json answer;
    bool vnc;
  };
  const Case cases[] = {
      {"no port",
       {{"action", "update_config"},
        {"host", "127.0.0.1"},
        {"ssl", false},
        {"broker_port", "1884"},
        {"monitoring_beat", true},
        {"yaml_config_version", 3},
        {"go_to_remote", true}},
       true},
      {"remote as text",
       {{"action", "update_config"}, {"go_to_remote", "true"}, {"yaml_config_version", "v2"}},
       false},
      {"nothing", {{"action", "update_config"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRegistered();
    const Json before = conf();
    answerQuery(c.answer);
    EquipmentGet(query_);

    Json want = ConfData::FromJSON(before).ToJSON();
    const Json changes = SettingsChanges(c.answer);
    for (const auto& [k, v] : changes.items()) want[k] = v;
    EXPECT_EQ(conf(), want);
    EXPECT_TRUE(conf()["port"].is_null());  // absent: null, which reads back as no port
    EXPECT_EQ(Read().Port, "");
    EXPECT_EQ(conf()["id"], 17);  // identity and log level are never touched here
    EXPECT_EQ(conf()["token"], "segredo-123");
    EXPECT_EQ(conf()["log_level"], 6);

    const std::string log = root_.TodayLog();
    const auto at = [&](const std::string& what) { return log.rfind(what); };
    const auto whitelabel = at(" - DEBUG - Verificando whitelabel");
    // The assets folder is missing here: the icon check's write fails and is logged.
    const auto icons = at("Não foi possível escrever o icone padrao");
    // The collector's configuration check, then its status check, each asks whether it is on.
    const auto yaml = log.find(" - DEBUG - Verificando se monitoramento está ativo", icons);
    const auto status = at(" - NOTICE - Verificando monitoramento");
    // Only a JSON true asks for x11vnc; as it is present, only the other answers remove it.
    const auto vnc = at(c.vnc ? " - DEBUG - Verificando se o VNC esta instalado"
                              : " - NOTICE - Removendo VNC, pois ele nao deve estar instalado");
    ASSERT_NE(vnc, std::string::npos) << log;
    EXPECT_TRUE(whitelabel < icons && icons < yaml && yaml < status && status < vnc) << log;
    EXPECT_EQ(root_.ReadText("yum-calls"), c.vnc ? "" : "-y remove x11vnc\n");
    std::filesystem::remove(root_.Path("yum-calls"));
  }
}

TEST_F(RegistrationService, ASettingsUpdateActsOnTheQuerysOwnParts) {
  // The query's collectors and runner; a child kept in another set must stay untouched.
  std::mutex mu;
  std::vector<std::string> ran;
  const EquipmentQueryParts query{
      .startInventory = starter_,
      .tools = inventory::ToolRunner(
          [&](const std::vector<std::string>& argv, std::chrono::nanoseconds) {
            std::lock_guard lock(mu);
            ran.push_back(std::filesystem::path(argv.at(0)).filename().string());
          }),
      .collectors = std::make_shared<ChildSet>()};
  auto start = [] {
    auto child = ChildProcess::Start("/bin/sleep", {"sleep", "30"});
    EXPECT_TRUE(child.ok()) << child.error().Text();
    return std::make_shared<ChildProcess>(std::move(child.value()));
  };
  ChildSet others;
  const auto collector = start(), other = start();
  query.collectors->Add(collector);
  others.Add(other);

  writeRegistered();
  // Monitoring off, and x11vnc not asked for while it is present.
  answerQuery({{"action", "update_config"}, {"monitoring_beat", false}});
  EquipmentGet(query);
  // The collector of the query's set is gone; the other child runs on.
  EXPECT_TRUE(collector->Exited());
  ASSERT_TRUE(collector->WaitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(collector->Snapshot().signal, SIGKILL);
  EXPECT_FALSE(other->Exited());
  // The removal of x11vnc is followed by its section, whose program ran through the query's
  // runner.
  EXPECT_EQ(root_.ReadText("yum-calls"), "-y remove x11vnc\n");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "x11vnc"), 1);
  }
  ASSERT_TRUE(other->Signal(SIGKILL).ok());
  EXPECT_TRUE(other->WaitUntil(std::chrono::steady_clock::now() + 10s));
}

TEST_F(RegistrationService, RecreateEquipmentOnlyRewritesTheSettings) {
  writeRegistered();
  const Json before = conf();
  answerQuery({{"action", "recreate_equipment"},
               {"host", "127.0.0.1"},
               {"shortcut_name", "Suporte"},
               {"go_to_remote", true}});
  EquipmentGet(query_);
  Json want = ConfData::FromJSON(before).ToJSON();
  const Json changes = SettingsChanges(Json{{"host", "127.0.0.1"}, {"shortcut_name", "Suporte"}});
  for (const auto& [k, v] : changes.items()) want[k] = v;
  EXPECT_EQ(conf(), want);
  const std::string log = root_.TodayLog();
  EXPECT_EQ(log.find("Verificando whitelabel"), std::string::npos);
  EXPECT_EQ(log.find("VNC"), std::string::npos);
}

TEST_F(RegistrationService, AnswersThatChangeNothing) {
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string logged;
  };
  const Case cases[] = {
      {"bare word", "updateInventory", 200, " - INFO - inventário pedido (forçado: false)"},
      {"quoted word", "\"updateInventory\"", 200,
       " - ERROR - Erro ao decodificar a resposta JSON do servidor:  json: não é possível "
       "converter string em EquipmentGetAction"},
      {"action record", {{"action", "updateInventory"}}, 200, "inventário pedido (forçado: false)"},
      {"invalid action",
       {{"action", "reboot"}},
       200,
       " - ERROR -  Ação inválida \"reboot\" recebida do servidor\x1b"},
      {"no action", Json::object(), 200, " - ERROR -  Ação inválida \"\" recebida do servidor\x1b"},
      {"uninstall", "uninstall", 200, "Script de desinstalação iniciado: /tmp/ombrix-uninstall-"},
      {"uninstall with reason",
       {{"action", "uninstall"}, {"reason", "fim do contrato"}},
       200,
       " - NOTICE - Desinstalando agente: fim do contrato\x1b"},
      {"server error", "quebrou", 500, " - ERROR - : 500 Internal Server Error - quebrou\x1b"},
      {"not JSON", "<html>erro</html>", 200,
       " - ERROR - Erro ao decodificar a resposta JSON do servidor:  parse error at line 1, column "
       "1: "
       "syntax error"},
      {"wrong type",
       {{"action", 5}},
       200,
       "json: não é possível converter number 5 em EquipmentGetAction.action do tipo string"},
      {"array", Json::array({"update_config"}), 200,
       "não é possível converter array em EquipmentGetAction"},
      {"deep", std::string(300000, '{'), 200, "níveis de aninhamento"},
      {"huge", std::string(kMaxServerAnswer + 1, ' ') + "{}", 200, " - ERROR -  POST "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRegistered();
    const std::string before = confText();
    answerQuery(c.body, c.status);
    EquipmentGet(query_);
    EXPECT_EQ(confText(), before);
    // The inventory runs as a task of its own: its line may come a moment later.
    EXPECT_TRUE(waitForLog(c.logged)) << c.logged;
  }
  EXPECT_NE(root_.ReadText("bash-calls").find("/tmp/ombrix-uninstall-"), std::string::npos);
}

TEST_F(RegistrationService, TransportFailureIsLoggedAndDropped) {
  root_.WriteConf(R"({"host": "127.0.0.1", "port": 1, "ssl": false, "client_id": 5, "org_id": 3,
                     "token": "t", "id": 17, "uuid": "abc", "log_level": 6})");
  EquipmentGet(query_);
  const std::string log = root_.TodayLog();
  EXPECT_NE(log.find(" - DEBUG - Informações do equipamento: \x1b"), std::string::npos);
  EXPECT_NE(log.find(" - ERROR -  POST \"http://127.0.0.1:1/equipment/equipment_get.json\""),
            std::string::npos)
      << log;
}

// The death tests fork this process as it is. A thread of the web library's unload timer (the
// test's own requests start one) could hold the library's lock at that moment, and the child's
// request would wait on it for ever: here the library closes with each request, and the timer
// that the set-up's requests started has ended (at its deadline) before the child is made.
class RegistrationServiceDeathTest : public RegistrationService {
 protected:
  void SetUp() override {
    RegistrationService::SetUp();
    http::CurlLibrary().SetIdleDelay(0ms);
    ASSERT_TRUE(
        testing::Eventually([] { return !http::CurlLibrary().Loaded() && !unloadTimerRuns(); },
                            LazyLibrary::kIdleDelay + std::chrono::seconds(15)));
  }
  void TearDown() override { http::CurlLibrary().SetIdleDelay(LazyLibrary::kIdleDelay); }

  static bool unloadTimerRuns() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "ombrix-unload") return true;
    }
    return false;
  }
};

TEST_F(RegistrationServiceDeathTest, StopServiceEndsTheProcessWithSuccess) {
  // A forked child: a re-executed one would start a development service of its own, which the
  // child's immediate exit would leave running with the death test's pipe open.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const Json& body : {Json("stop_service"), Json{{"action", "stop_service"}}}) {
    writeRegistered();
    answerQuery(body);
    EXPECT_EXIT(EquipmentGet(query_), ::testing::ExitedWithCode(0), "") << body.dump();
  }
}

TEST_F(RegistrationServiceDeathTest, QueryWhileUnregisteredIsCritical) {
  GTEST_FLAG_SET(death_test_style, "fast");
  writeConf();
  // The entry is echoed on standard output, sent to standard error here to be seen.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        EquipmentGet(query_);
      },
      ::testing::ExitedWithCode(1), " Equipamento não registrado");
}

}  // namespace
}  // namespace ombrix
