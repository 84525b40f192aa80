// The dashboard's commands for processes, services, power, downloads and logs, through the
// dispatcher's handler, as the broker session hands them over.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "commands/dispatcher.h"
#include "dbus_bus.h"
#include "dev_service.h"
#include "fake_path.h"
#include "json_text.h"
#include "settings.h"
#include "test_root.h"

namespace ombrix {
namespace {

// No tray is connected here: every survey fails.
Result<std::string> noTrays(const std::string&, bool) {
  return Error::New("nenhuma bandeja conectada");
}

namespace fs = std::filesystem;

struct Published {
  std::string topic;
  Json envelope;
  int qos;
  bool retained;
};

class RecordingClient : public BrokerClient {
 public:
  Error Publish(const std::string& topic, std::string_view payload, int qos,
                bool retained) override {
    std::lock_guard lock(mu_);
    published_.push_back({topic, ParseJSON(payload).value_or(Json()), qos, retained});
    cv_.notify_all();
    return {};
  }
  const BrokerIdentity& Identity() const override { return identity_; }

  // The first n publications, waiting up to 20 s for them.
  std::vector<Published> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return published_.size() >= n; });
    return published_;
  }

 private:
  BrokerIdentity identity_{"17", "u-17", "4"};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Published> published_;
};

class DispatcherActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev_.Up());
    root_.WriteConf(
        fmt::format(R"({{"host": "127.0.0.1", "port": {}, "ssl": false, "client_id": 3, "id": 17,
      "uuid": "u-17", "org_id": 4, "token": "t", "log_level": 6}})",
                    dev_.Port()));
  }
  void send(const Json& command) {
    dispatcher_.Handle(BrokerMessage{.Topic = "equipment/17/command", .Payload = command.dump()});
  }
  // The reply's list, after checking the envelope.
  Json reply(const Published& p, const std::string& action) {
    EXPECT_EQ(p.topic, "equipment/17/command/response");
    EXPECT_EQ(p.qos, 2);
    EXPECT_TRUE(p.retained);
    EXPECT_EQ(p.envelope["action"], action);
    EXPECT_EQ(p.envelope["type"], "web");
    EXPECT_EQ(p.envelope["equipment_id"], "17");
    return ParseJSON(p.envelope["param"].get<std::string>()).value_or(Json());
  }

  testing::TestRoot root_;
  testing::DevService dev_{root_.Root()};
  RecordingClient client_;
  AgentScripts scripts_;
  // Declared after the client and the scripts: its tasks end before they go.
  Dispatcher dispatcher_{
      CommandContext{.publisher = client_, .survey = noTrays, .scripts = scripts_.actions}};
};

TEST_F(DispatcherActions, ProcessListAndKill) {
  auto child = ChildProcess::Start("/bin/sleep", {"sleep", "30"});
  ASSERT_TRUE(child.ok());
  send({{"action", "list_processes"}});
  auto got = client_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  Json list = reply(got[0], "list_processes");
  ASSERT_TRUE(list.is_array());
  auto has = [](const Json& rows, int pid) {
    return std::any_of(rows.begin(), rows.end(), [&](const Json& r) { return r["id"] == pid; });
  };
  EXPECT_TRUE(has(list, child->Pid()));

  send({{"action", "kill_process"}, {"pid", child->Pid()}});
  got = client_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(child->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(child->Snapshot().signal, SIGKILL);
  // The fresh list may still show it, as a zombie not yet reaped.
  EXPECT_TRUE(reply(got[1], "list_processes").is_array());
}

TEST_F(DispatcherActions, TheLogListIsTakenWhenTheCommandArrives) {
  const std::string extra = root_.Path("logs/extra.log");
  std::ofstream(extra) << "x";
  send({{"action", "list_log_files"}});
  fs::remove(extra);
  auto got = client_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  const Json list = reply(got[0], "list_log_files");
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const Json& r) {
    return r["name"] == "extra.log";
  })) << list.dump();
}

TEST_F(DispatcherActions, RebootAndShutdownByEveryName) {
  testing::FakePath path(root_.Path("bin"));
  const std::string calls = root_.Path("calls");
  path.Program("shutdown", "echo \"$@\" >> " + calls + "\n");
  for (const char* action :
       {"reboot", "reboot_safe", "reboot_normal", "shutdown", "Reboot", " reboot"}) {
    send({{"action", action}});
  }
  std::string text;
  for (int i = 0; i < 500 && std::count(text.begin(), text.end(), '\n') < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = root_.ReadText("calls");
  }
  // Four starts, in whatever order the tasks ran; the other spellings are no command.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  text = root_.ReadText("calls");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  size_t reboots = 0;
  for (size_t at = text.find("-r now\n"); at != std::string::npos;
       at = text.find("-r now\n", at + 1))
    ++reboots;
  EXPECT_EQ(reboots, 3u) << text;
  EXPECT_NE(text.find("-h now\n"), std::string::npos) << text;
  EXPECT_TRUE(client_.WaitFor(0).empty());
}

TEST_F(DispatcherActions, StopWaitsForTheRunningTasksAndDropsLaterCommands) {
  // The trays answer slowly: the notification's task is still running when Stop is called.
  std::atomic<int> surveys{0};
  Dispatcher dispatcher(CommandContext{.publisher = client_,
                                       .survey =
                                           [&](const std::string&, bool) {
                                             std::this_thread::sleep_for(std::chrono::seconds(1));
                                             ++surveys;
                                             return Result<std::string>(std::string());
                                           },
                                       .scripts = scripts_.actions});
  auto handle = [&](const Json& command) {
    dispatcher.Handle(BrokerMessage{.Topic = "equipment/17/command", .Payload = command.dump()});
  };
  handle({{"action", "show_tooltip"}, {"message", "oi"}});
  handle({{"action", "list_processes"}});
  EXPECT_GT(dispatcher.Running(), 0);
  dispatcher.Stop();
  // Both tasks ended before Stop returned: the slow one's work is done, the reply is out.
  EXPECT_EQ(dispatcher.Running(), 0);
  EXPECT_EQ(surveys, 1);
  EXPECT_EQ(client_.WaitFor(0).size(), 1u);
  // A stopped dispatcher starts nothing.
  handle({{"action", "show_tooltip"}, {"message", "oi"}});
  handle({{"action", "list_processes"}});
  EXPECT_EQ(dispatcher.Running(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(surveys, 1);
  EXPECT_EQ(client_.WaitFor(0).size(), 1u);
}

TEST_F(DispatcherActions, RoutesWorkOnTheContextsOwnParts) {
  testing::FakePath path(root_.Path("bin"));
  path.Program("x11vnc", "echo 'x11vnc: 0.9.16'\n");
  // A runner that notes the programs it runs, and a set holding one running session.
  std::mutex mu;
  std::vector<std::string> ran;
  auto sources = std::make_shared<inventory::Sources>();
  sources->tools =
      inventory::ToolRunner([&](const std::vector<std::string>& argv, std::chrono::nanoseconds) {
        std::lock_guard lock(mu);
        ran.push_back(fs::path(argv.at(0)).filename().string());
      });
  auto started = ChildProcess::Start("/bin/sleep", {"sleep", "30"});
  ASSERT_TRUE(started.ok());
  const auto session = std::make_shared<ChildProcess>(std::move(started.value()));
  const auto sessions = std::make_shared<ChildSet>();
  sessions->Add(session);
  Dispatcher dispatcher(CommandContext{.publisher = client_,
                                       .survey = noTrays,
                                       .scripts = scripts_.actions,
                                       .inventory = sources,
                                       .chatUpdateInfo = std::make_shared<chat::UpdateInfoCache>(),
                                       .vncSessions = sessions});
  for (const Json& command : {Json{{"action", "ra_tools_inventory"}},
                              Json{{"action", "stop_service"}, {"name", "uvnc_service"}}}) {
    dispatcher.Handle(BrokerMessage{.Topic = "equipment/17/command", .Payload = command.dump()});
  }
  dispatcher.Stop();
  // The remote-access section ran its program through the context's runner.
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ran, std::vector<std::string>{"x11vnc"});
  }
  // The dashboard's remote-access service ended the session of the context's set, with no reply.
  EXPECT_TRUE(session->Exited());
  EXPECT_TRUE(client_.WaitFor(0).empty());
}

TEST_F(DispatcherActions, DownloadsAndLogUploads) {
  std::ofstream(dev_.Files() + "/f.bin") << "data";
  std::ofstream(root_.Path("logs/a.log")) << "log text";
  send({{"action", "download_file"},
        {"file_name", "../../f.bin"},
        {"file_url", dev_.Url() + "/f.bin"}});
  send({{"action", "download_log_file"}, {"file_name", "a.log"}});
  Json uploads;
  for (int i = 0; i < 500; ++i) {
    uploads = dev_.Requests();
    if (uploads.size() >= 2 && fs::exists(GetPaths().DownloadsDir + "/f.bin")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(root_.ReadText("data/downloads/f.bin"), "data");
  bool uploaded = false;
  for (const auto& r : uploads)
    uploaded = uploaded || (r["method"] == "POST" && r["multipart"] == true);
  EXPECT_TRUE(uploaded) << uploads.dump();
}

class DispatcherServices : public DispatcherActions {
 protected:
  void SetUp() override {
    DispatcherActions::SetUp();
    ASSERT_TRUE(bus_.StartMock(testing::SystemdTemplate(), "org.freedesktop.systemd1"));
    bus_.Proxy("org.freedesktop.systemd1", "/org/freedesktop/systemd1")
        ->callMethod("AddUnit")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments("sshd.service", "loaded", "active", "running");
  }
  testing::PrivateSystemBus bus_{root_.Root()};
};

TEST_F(DispatcherServices, ListAndEveryVerbReplyWithTheList) {
  send({{"action", "list_services"}});
  ASSERT_EQ(client_.WaitFor(1).size(), 1u);
  for (const char* action : {"start_service", "stop_service", "restart_service"}) {
    send({{"action", action}, {"name", "sshd"}});
  }
  const auto got = client_.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  for (const auto& p : got) {
    EXPECT_EQ(
        reply(p, "list_services"),
        Json::parse(
            R"([{"full_name":"sshd.service","name":"sshd","start_mode":"active","started":"True"}])"));
  }
  std::vector<sdbus::Struct<std::string, std::string, std::string>> jobs;
  bus_.Proxy("org.freedesktop.systemd1", "/org/freedesktop/systemd1")
      ->callMethod("GetJobs")
      .onInterface("org.freedesktop.DBus.Mock")
      .storeResultsTo(jobs);
  ASSERT_EQ(jobs.size(), 3u);
}

}  // namespace
}  // namespace ombrix
