#include "commands/dispatcher.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "dev_service.h"
#include "eventually.h"
#include "mosquitto.h"
#include "service/session_setup.h"
#include "test_root.h"

namespace ombrix {
namespace {

// No tray is connected here: every survey fails.
Result<std::string> noTrays(const std::string&, bool) {
  return Error::New("nenhuma bandeja conectada");
}

using namespace std::chrono_literals;

// The agent's session with the dispatcher as its command handler, against a real broker; the
// dashboard's side is played by the broker's own command-line clients.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev_.Up());
    ASSERT_TRUE(broker_.Up());
    root_.WriteConf(fmt::format(
        R"({{"host": "127.0.0.1", "port": {}, "ssl": false, "broker_host": "127.0.0.1",
        "broker_port": {}, "broker_ssl": false, "client_id": 5, "id": 17, "uuid": "abc",
        "org_id": 3, "token": "tok", "log_level": 6}})",
        dev_.Port(), broker_.Port()));
    BrokerSessionOptions o;
    o.timings.firstConnectRetry = 200ms;
    o.timings.afterConnect = {1, 1, 1h};  // the work after a connection never comes here
    agent_ = std::make_unique<AgentSession>(std::move(o), noTrays, parts_);
    agent_->Session().Run();
    ASSERT_TRUE(testing::Eventually([&] { return agent_->Session().SchedulerRunning(); }));
  }

  void send(const std::string& payload) {
    auto r = Exec({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_.Port()), "-u",
                   "observer", "-P", "obs", "-q", "1", "-t", "equipment/17/command", "-m", payload},
                  {.timeout = 10s});
    ASSERT_TRUE(r.ok() && r->Success()) << (r.ok() ? r->err : r.error().Text());
  }

  // The retained reply as a late subscriber reads it: "<retained flag> <qos> <payload>".
  std::string retainedReply(int wait_seconds = 10) {
    auto r = Exec({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.Port()), "-u",
                   "observer", "-P", "obs", "-q", "2", "-t", "equipment/17/command/response", "-C",
                   "1", "-W", std::to_string(wait_seconds), "-F", "%r %q %p"},
                  {.timeout = 15s});
    return r.ok() ? Trim(r->out) : std::string();
  }

  size_t scriptUpdates(int64_t id) const {
    size_t n = 0;
    for (const auto& r : dev_.Requests()) {
      if (r["path"] == "//equipment/script_action_update.json" &&
          r["json"]["script_action_id"] == id)
        ++n;
    }
    return n;
  }

  testing::TestRoot root_;
  testing::DevService dev_{root_.Root()};
  testing::Mosquitto broker_{root_.Root(), {{"17", "abc"}, {"observer", "obs"}}};
  // The session's own parts; they outlive it.
  SessionParts parts_{.inventory = std::make_shared<const inventory::Sources>()};
  std::unique_ptr<AgentSession> agent_;
};

TEST_F(Dispatcher, WebReplyIsTheFullEnvelopeRetainedOnTheResponseTopic) {
  std::thread([&] {
    webResponse(agent_->Session(), "list_processes", R"([{"name":"a<b>"}])");
  }).join();
  EXPECT_EQ(retainedReply(), "1 2 " + EncodeCommand(CommandMSG{.Action = "list_processes",
                                                               .EquipmentID = "17",
                                                               .EquipmentUUID = "abc",
                                                               .OrganizationID = "3",
                                                               .Param = R"([{"name":"a<b>"}])",
                                                               .Type = "web"}));
  EXPECT_NE(root_.TodayLog().find("Enviando Dados para Web. Status:  true"), std::string::npos);
}

TEST_F(Dispatcher, RoutesOnlyTheExactActionAndSurvivesBadPayloads) {
  const std::string script = R"("script_type": "sh", "name": "t", "timeout": "20",
    "content": "#!/bin/sh\necho oi")";
  // Another letter case, blanks around the name, broken payloads: nothing runs.
  send(R"({"action": "Run_script", "script_action_id": 101, )" + script + "}");
  send(R"({"action": " run_script", "script_action_id": 102, )" + script + "}");
  send("not json at all");
  send(R"({"action": "run_script", "script_action_id": "103"})");
  send(R"({"action": "no_such_command"})");
  // The agent goes on: an exact action still runs, and a field of the wrong type spoils only
  // itself.
  send(R"({"action": "run_script", "timeout": 5, "script_action_id": 104, )" +
       std::string(R"("script_type": "sh", "name": "t", "content": "#!/bin/sh\necho oi"})"));
  ASSERT_TRUE(testing::Eventually([&] { return scriptUpdates(104) > 0; }, 30s));
  for (int64_t id : {101, 102, 103}) EXPECT_EQ(scriptUpdates(id), 0u) << id;
  const std::string log = root_.TodayLog();
  EXPECT_NE(log.find("Recebido comando Run_script"), std::string::npos);
  EXPECT_NE(log.find("Recebido comando no_such_command"), std::string::npos);
  EXPECT_NE(log.find(" - ERROR - "), std::string::npos);  // the decode errors
}

TEST_F(Dispatcher, SessionPasswordIsNeverLogged) {
  send(R"({"action": "set_splashtop_rmm_session_pwd", "rmm_session_pwd": "S3cr3t-pwd"})");
  ASSERT_TRUE(testing::Eventually([&] {
    return root_.TodayLog().find("Recebido comando set_splashtop_rmm_session_pwd") !=
           std::string::npos;
  }));
  EXPECT_EQ(root_.TodayLog().find("S3cr3t-pwd"), std::string::npos);
  EXPECT_EQ(retainedReply(3), "");  // no reply
}

}  // namespace
}  // namespace ombrix
