#include "session/broker_session.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include "build_config.h"
#include "dev_service.h"
#include "eventually.h"
#include "json_text.h"
#include "mosquitto.h"
#include "service/session_setup.h"
#include "session/registration.h"
#include "socket_tuning.h"
#include "test_root.h"

namespace ombrix {
namespace {

// The service's default answer to the equipment query asks for an inventory. A real cycle would
// outlive the test and its installation root; the inventory has tests of its own.
const EquipmentQueryParts kNoInventory{.startInventory = [](bool) {},
                                       .collectors = std::make_shared<ChildSet>()};

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kOnline[] = "{\n\"id\": \"17\",\n\"online\": true,\n\"uuid_id\": \"abc\"\n}";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The TCP sockets of this process connected to a loopback port.
std::vector<int> socketsTo(int port) {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* ent = dir ? ::readdir(dir) : nullptr) {
    const int fd = std::atoi(ent->d_name);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (fd > 2 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) {
      fds.push_back(fd);
    }
  }
  if (dir) ::closedir(dir);
  return fds;
}

// A second, independent client on the broker: sees what the agent publishes and plays the
// server's side (report requests, commands).
class Observer {
 public:
  struct Message {
    std::string topic, payload;
    bool retained;
    Clock::time_point at;
  };

  Observer(int port, const std::string& filter)
      : client_(fmt::format("tcp://127.0.0.1:{}", port), "observador", nullptr) {
    client_.set_message_callback([this](mqtt::const_message_ptr m) {
      std::lock_guard lock(mu_);
      messages_.push_back({m->get_topic(), m->get_payload_str(), m->is_retained(), Clock::now()});
    });
    mqtt::connect_options o;
    o.set_user_name("observer");
    o.set_password("obs");
    o.set_clean_session(true);
    client_.connect(o)->wait();
    client_.subscribe(filter, 1)->wait();
  }
  ~Observer() {
    try {
      client_.disconnect()->wait_for(5s);
    } catch (const mqtt::exception&) {
    }
  }

  std::vector<Message> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Waits until n messages on topic have arrived; returns them.
  std::vector<Message> Await(const std::string& topic, size_t n,
                             std::chrono::milliseconds max = 15s) {
    std::vector<Message> found;
    testing::Eventually(
        [&] {
          found.clear();
          for (const auto& m : Messages()) {
            if (m.topic == topic) found.push_back(m);
          }
          return found.size() >= n;
        },
        max);
    return found;
  }
  void Publish(const std::string& topic, const std::string& payload) {
    client_.publish(topic, payload.data(), payload.size(), 1, false)->wait();
  }

 private:
  mqtt::async_client client_;
  mutable std::mutex mu_;
  std::vector<Message> messages_;
};

class BrokerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev_.Up());
    ASSERT_TRUE(broker_.Up());
    writeConf(broker_.Port());
  }

  void writeConf(int broker_port) {
    root_.WriteConf(fmt::format(
        R"({{"host": "127.0.0.1", "port": {}, "ssl": false, "broker_host": "127.0.0.1",
        "broker_port": {}, "broker_ssl": false, "client_id": 5, "id": 17, "uuid": "abc",
        "org_id": 3, "token": "tok", "log_level": 6}})",
        dev_.Port(), broker_port));
  }

  // Short waits; the work after a connection never comes unless a test asks for it.
  static BrokerSessionOptions options() {
    BrokerSessionOptions o;
    o.timings.firstConnectRetry = 200ms;
    o.timings.afterConnect = {1, 1, 1h};
    o.timings.reportStatus = {2, 6, 250ms};
    o.timings.reconnectMin = 100ms;
    o.timings.reconnectMax = 1s;
    return o;
  }

  // Ends the test process at once with the session's log: a session that never connects cannot
  // be stopped, and waiting on it would last until the test runner's limit. The servers go
  // first, so none outlives the test holding its output open.
  [[noreturn]] void endWithLog(const std::string& what) {
    ADD_FAILURE() << what << ":\n" << root_.TodayLog();
    broker_.Stop();
    dev_.Stop();
    std::fflush(stdout);
    std::_Exit(1);
  }

  // Runs the session's first-connection loop on a thread of its own; returned turns true when
  // it returns.
  static std::thread runInBackground(BrokerSession& session, std::atomic<bool>& returned) {
    return std::thread([&session, &returned] {
      session.Run();
      returned = true;
    });
  }

  size_t equipmentQueries() const {
    size_t n = 0;
    for (const auto& r : dev_.Requests()) n += r["path"] == "/equipment/equipment_get.json";
    return n;
  }

  testing::TestRoot root_;
  testing::DevService dev_{root_.Root()};
  testing::Mosquitto broker_{root_.Root(), {{"17", "abc"}, {"observer", "obs"}}};
};

TEST(BrokerTimings, DevelopmentAndBetaBuildsWaitSecondsWhereReleasesWaitMinutes) {
  const BrokerTimings t = BrokerTimings::ForBuild();
  const bool short_waits =
      ParseBool(build::kDev).value_or(false) || ParseBool(build::kBeta).value_or(false);
  // 2 to 29 seconds, or 2 to 29 minutes to the second.
  EXPECT_EQ(t.afterConnect.min, short_waits ? 2 : 120);
  EXPECT_EQ(t.afterConnect.max, short_waits ? 29 : 29 * 60);
  EXPECT_EQ(t.afterConnect.unit, 1s);
  EXPECT_EQ(t.reportStatus.min, 10);
  EXPECT_EQ(t.reportStatus.max, short_waits ? 59 : 599);
  EXPECT_EQ(t.reportStatus.unit, 1s);
  EXPECT_EQ(t.firstConnectRetry, 60s);
  EXPECT_EQ(t.reconnectMin, 1s);
  EXPECT_EQ(t.reconnectMax, 48h);
  EXPECT_EQ(EquipmentQuerySchedule(),
            ParseBool(build::kDev).value_or(false) ? "@every 2m" : "@every 6h");
}

TEST(StatusPayload, OneMemberPerLineInKeyOrder) {
  EXPECT_EQ(StatusPayload("17", "abc", true), kOnline);
  EXPECT_EQ(StatusPayload("17", "a<b>&c", false),
            "{\n\"id\": \"17\",\n\"online\": false,\n\"uuid_id\": \"a\\u003cb\\u003e\\u0026c\"\n}");
}

TEST_F(BrokerSessionTest, ConnectsAnnouncesPresenceAndSendsWithoutDelay) {
  BrokerSession session(options());
  session.Run();
  EXPECT_EQ(session.Identity().EquipmentID, "17");
  EXPECT_EQ(session.Identity().EquipmentUUID, "abc");
  EXPECT_EQ(session.Identity().OrgID, "3");
  // The scheduler starts once the presence publication has completed.
  ASSERT_TRUE(testing::Eventually([&] { return session.SchedulerRunning(); }));

  // The library sets no socket options of its own: ours must be on the one broker socket.
  const auto fds = socketsTo(broker_.Port());
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_TRUE(testing::NoDelay(fds[0]));

  // A subscriber that arrives later reads the retained state.
  Observer observer(broker_.Port(), "equipment/17/status");
  const auto status = observer.Await("equipment/17/status", 1);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload, kOnline);
  EXPECT_TRUE(status[0].retained);
  EXPECT_EQ(count(root_.TodayLog(), " - NOTICE - Conexão estabelecida com o servidor\x1b[0m"), 1u);
}

TEST_F(BrokerSessionTest, CommandsReachTheHandlerWhichAnswersFromATask) {
  std::mutex mu;
  std::vector<BrokerMessage> received;
  Error in_handler;
  BrokerSessionOptions o = options();
  o.onCommand = [&](BrokerClient& client, const BrokerMessage& m) {
    std::lock_guard lock(mu);
    received.push_back(m);
    in_handler = client.Publish("equipment/17/command/response", "no handler", 2, true);
  };
  BrokerSession session(std::move(o));
  session.Run();
  ASSERT_TRUE(testing::Eventually([&] { return session.SchedulerRunning(); }));

  Observer observer(broker_.Port(), "equipment/17/#");
  observer.Publish("equipment/17/command", R"({"action": "list_processes"})");
  observer.Publish("equipment/17/command", "segundo");
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return received.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(received[0].Topic, "equipment/17/command");
    EXPECT_EQ(received[0].Payload, R"({"action": "list_processes"})");
    EXPECT_EQ(received[0].QoS, 1);
    EXPECT_EQ(received[1].Payload, "segundo");  // arrival order
    // Waiting for a publication on the thread that completes it would never end.
    EXPECT_FALSE(in_handler.ok());
  }
  // From a task the reply goes out and is waited for.
  Error reply = Error::New("not run");
  std::thread([&] {
    reply = session.Publish("equipment/17/command/response", "resposta", 2, true);
  }).join();
  EXPECT_TRUE(reply.ok()) << reply.Text();
  const auto replies = observer.Await("equipment/17/command/response", 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].payload, "resposta");
}

TEST_F(BrokerSessionTest, CommandsWithoutADispatcherAreLoggedAndDropped) {
  BrokerSession session(options());
  session.Run();
  ASSERT_TRUE(testing::Eventually([&] { return session.SchedulerRunning(); }));
  Observer observer(broker_.Port(), "equipment/17/status");
  observer.Publish("equipment/17/command", "comando");
  EXPECT_TRUE(testing::Eventually([&] {
    return root_.TodayLog().find(" - DEBUG - Comando recebido e descartado:  comando") !=
           std::string::npos;
  }));
}

// The threads of this process now.
int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(BrokerSessionTest, AFloodOfReportRequestsLeavesOnePendingReport) {
  // A fixed delay, long enough for the whole flood to arrive while the first report waits.
  BrokerSessionOptions o = options();
  o.timings.reportStatus = {6, 6, 500ms};
  const auto wait = RandomDelay().Draw(o.timings.reportStatus);
  ASSERT_EQ(wait, 3s);
  BrokerSession session(std::move(o));
  session.Run();
  ASSERT_TRUE(testing::Eventually([&] { return session.SchedulerRunning(); }));

  Observer observer(broker_.Port(), "equipment/#");
  ASSERT_EQ(observer.Await("equipment/17/status", 1).size(), 1u);  // the retained one
  const int threads_before = threadCount();
  const auto sent = Clock::now();
  constexpr int kFlood = 200;
  for (int i = 0; i < kFlood; ++i) observer.Publish("equipment/report_status", "");
  // Every request has been handled (QoS 1, in order) once a later message has come back.
  observer.Publish("equipment/17/flood-done", "");
  ASSERT_EQ(observer.Await("equipment/17/flood-done", 1).size(), 1u);
  // The requests fold into the one that waits: no task per request.
  EXPECT_LT(threadCount(), threads_before + 20) << "a task per request";

  const auto flood_took = Clock::now() - sent;
  const auto reports = observer.Await("equipment/17/status", 2);
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[1].payload, kOnline);
  EXPECT_GE(reports[1].at - sent, wait - 50ms) << "report before its delay";
  std::this_thread::sleep_for(wait + 300ms);
  // One report per delay that the flood lasted (one, unless the machine is very slow), never
  // one per request.
  const size_t sent_reports = observer.Await("equipment/17/status", kFlood, 0ms).size() - 1;
  EXPECT_LE(sent_reports, static_cast<size_t>(flood_took / wait) + 1) << "more than one pending";
  EXPECT_EQ(count(root_.TodayLog(), " - DEBUG - Avisando ao sistema que estou online"),
            sent_reports);

  // Once that report is out, a new request gets a report of its own.
  observer.Publish("equipment/report_status", "");
  ASSERT_EQ(observer.Await("equipment/17/status", sent_reports + 2).size(), sent_reports + 2);
  EXPECT_EQ(count(root_.TodayLog(), " - DEBUG - Avisando ao sistema que estou online"),
            sent_reports + 1);
}

TEST_F(BrokerSessionTest, OutageStopsTheSchedulerAndReconnectionRestoresEverything) {
  std::atomic<int> commands{0};
  BrokerSessionOptions o = options();
  o.scheduled.push_back(
      {"@every 300ms", "consulta do equipamento", [] { EquipmentGet(kNoInventory); }});
  o.onCommand = [&](BrokerClient&, const BrokerMessage&) { ++commands; };
  BrokerSession session(std::move(o));
  session.Run();
  ASSERT_TRUE(testing::Eventually([&] { return equipmentQueries() >= 2; }))
      << "scheduler not running";

  broker_.Stop();
  ASSERT_TRUE(
      testing::Eventually([&] { return !session.Connected() && !session.SchedulerRunning(); }));
  EXPECT_TRUE(testing::Eventually([&] {
    return root_.TodayLog().find(" - NOTICE - Desconectado do servidor: ") != std::string::npos;
  }));
  std::this_thread::sleep_for(500ms);  // a query already under way may finish
  const size_t before = equipmentQueries();
  std::this_thread::sleep_for(1500ms);  // five intervals of the schedule
  EXPECT_EQ(equipmentQueries(), before) << "scheduled query while the broker was unreachable";

  ASSERT_TRUE(broker_.Start());
  ASSERT_TRUE(
      testing::Eventually([&] { return session.Connected() && session.SchedulerRunning(); }));
  EXPECT_TRUE(testing::Eventually([&] { return equipmentQueries() >= before + 2; }))
      << "scheduler not back";
  // Presence again (the broker kept no state) and the subscriptions renewed.
  Observer observer(broker_.Port(), "equipment/17/status");
  const auto status = observer.Await("equipment/17/status", 1);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload, kOnline);
  observer.Publish("equipment/17/command", "depois");
  EXPECT_TRUE(testing::Eventually([&] { return commands == 1; }));
  EXPECT_EQ(count(root_.TodayLog(), " - NOTICE - Conexão estabelecida com o servidor"), 2u);
}

TEST_F(BrokerSessionTest, WorkAfterAConnectionStartsAfterTheRandomWait) {
  BrokerSessionOptions o = options();
  o.timings.afterConnect = {1, 1, 300ms};
  o.afterConnect.push_back({"consulta do equipamento", [] { EquipmentGet(kNoInventory); }});
  BrokerSession session(std::move(o));
  const auto start = Clock::now();
  session.Run();
  ASSERT_TRUE(testing::Eventually([&] { return equipmentQueries() == 1; }));
  EXPECT_GE(Clock::now() - start, 300ms);
  // Once per connection, not again by itself.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(equipmentQueries(), 1u);
}

TEST_F(BrokerSessionTest, FirstConnectionIsRetriedUntilTheBrokerAnswers) {
  broker_.Stop();
  BrokerSession session(options());
  std::atomic<bool> returned{false};
  std::thread run = runInBackground(session, returned);
  const std::string failure = " - ERROR - Erro ao estabelecer conexão com o servidor:  erro MQTT";
  const bool logged = testing::Eventually([&] { return count(root_.TodayLog(), failure) >= 2; });
  EXPECT_FALSE(returned);
  ASSERT_TRUE(broker_.Start());
  const bool connected = testing::Eventually([&] { return returned.load(); }, 60s);
  if (!connected) endWithLog("no connection a minute after the broker came back");
  run.join();
  EXPECT_TRUE(logged) << root_.TodayLog();
  EXPECT_TRUE(connected);
}

// A minimal MQTT 3.x server for what mosquitto will not do: refuse a protocol level, or never
// answer. It answers CONNECT by the given rule (a negative code: no answer, the connection stays
// open until the client closes it), and SUBSCRIBE, PUBLISH (QoS 1) and PINGREQ as a broker
// would (PUBLISH unacknowledged when ack_publishes is false, PINGREQ when answer_pings is false).
// It serves one connection at a time.
class MiniBroker {
 public:
  explicit MiniBroker(std::function<int(int level, int attempt)> answer, bool ack_publishes = true,
                      bool answer_pings = true)
      : answer_(std::move(answer)), ackPublishes_(ack_publishes), answerPings_(answer_pings) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 8), 0);
    EXPECT_EQ(::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~MiniBroker() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    Drop();
    thread_.join();
    ::close(listen_);
  }
  int Port() const { return port_; }
  std::vector<int> Levels() const {
    std::lock_guard lock(mu_);
    return levels_;
  }
  // How many DISCONNECT packets have arrived.
  int Disconnects() const {
    std::lock_guard lock(mu_);
    return disconnects_;
  }
  // Ends the current connection from the server's side.
  void Drop() {
    std::lock_guard lock(mu_);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  }

 private:
  static bool readFull(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static void send(int fd, std::initializer_list<uint8_t> bytes) {
    const std::vector<uint8_t> v(bytes);
    [[maybe_unused]] const ssize_t n = ::write(fd, v.data(), v.size());
  }

  void loop() {
    while (!stopping_) {
      const int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      {
        std::lock_guard lock(mu_);
        conn_ = c;
      }
      serve(c);
      std::lock_guard lock(mu_);
      conn_ = -1;
      ::close(c);
    }
  }

  void serve(int c) {
    for (;;) {
      uint8_t header = 0, b = 0;
      if (!readFull(c, &header, 1)) return;
      size_t len = 0, mul = 1;
      do {
        if (!readFull(c, &b, 1)) return;
        len += (b & 127u) * mul;
        mul *= 128;
      } while (b & 128u);
      std::string body(len, '\0');
      if (len > 0 && !readFull(c, body.data(), len)) return;
      const auto byte = [&](size_t i) { return static_cast<uint8_t>(body.at(i)); };
      switch (header >> 4) {
        case 1: {  // CONNECT: protocol name, then the level
          const int level = byte(2 + ((byte(0) << 8) | byte(1)));
          int attempt = 0;
          {
            std::lock_guard lock(mu_);
            levels_.push_back(level);
            attempt = static_cast<int>(levels_.size());
          }
          const int rc = answer_(level, attempt);
          if (rc < 0) break;
          send(c, {0x20, 2, 0, static_cast<uint8_t>(rc)});
          if (rc != 0) return;
          break;
        }
        case 8:  // SUBSCRIBE, one filter
          send(c, {0x90, 3, byte(0), byte(1), 1});
          break;
        case 3:  // PUBLISH
          if (((header >> 1) & 3) == 1 && ackPublishes_) {
            const size_t id_at = 2 + ((byte(0) << 8) | byte(1));
            send(c, {0x40, 2, byte(id_at), byte(id_at + 1)});
          }
          break;
        case 12:  // PINGREQ
          if (answerPings_) send(c, {0xD0, 0});
          break;
        case 14: {  // DISCONNECT
          std::lock_guard lock(mu_);
          ++disconnects_;
          return;
        }
        default:
          break;
      }
    }
  }

  std::function<int(int, int)> answer_;
  bool ackPublishes_ = true;
  bool answerPings_ = true;
  int disconnects_ = 0;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  int conn_ = -1;
  std::vector<int> levels_;
  std::thread thread_;
};

TEST_F(BrokerSessionTest, FallsBackTo31AndKeepsTheVersionThatSucceeded) {
  // 3.1.1 (level 4) refused as an unknown protocol version, 3.1 (level 3) accepted.
  MiniBroker mini([](int level, int) { return level == 4 ? 1 : 0; });
  writeConf(mini.Port());
  BrokerSession session(options());
  session.Run();
  EXPECT_EQ(mini.Levels(), (std::vector<int>{4, 3}));
  ASSERT_TRUE(testing::Eventually([&] { return session.SchedulerRunning(); }));

  mini.Drop();
  ASSERT_TRUE(
      testing::Eventually([&] { return mini.Levels().size() >= 3 && session.SchedulerRunning(); }));
  EXPECT_EQ(mini.Levels(), (std::vector<int>{4, 3, 3})) << "the reconnection tried another version";
}

TEST_F(BrokerSessionTest, FirstConnectionHasNoAutomaticRetriesOfItsOwn) {
  // Refused once, then accepted: the second attempt must wait for the loop.
  MiniBroker mini([](int, int attempt) { return attempt == 1 ? 5 : 0; });
  writeConf(mini.Port());
  BrokerSessionOptions o = options();
  // Longer than the library's own first retry (1 s, checked every 3 s), were it switched on.
  o.timings.firstConnectRetry = 6s;
  BrokerSession session(std::move(o));
  std::atomic<bool> returned{false};
  std::thread run = runInBackground(session, returned);
  const std::string refusal =
      " - ERROR - Erro ao estabelecer conexão com o servidor:  erro MQTT [5]";
  const bool refused = testing::Eventually([&] { return count(root_.TodayLog(), refusal) == 1; });
  std::this_thread::sleep_for(5s);
  const auto during_wait = mini.Levels();
  testing::Eventually([&] { return returned.load(); }, 20s);
  run.join();
  ASSERT_TRUE(refused) << root_.TodayLog();
  EXPECT_EQ(during_wait, (std::vector<int>{4})) << "attempts while the loop was waiting";
  // "Not authorized" comes from a server that speaks 3.1.1: no attempt with 3.1.
  EXPECT_EQ(mini.Levels(), (std::vector<int>{4, 4}));
  EXPECT_NE(root_.TodayLog().find("(conexão recusada: não autorizado)"), std::string::npos);
}

TEST_F(BrokerSessionTest, AnAttemptThatNeverEndsGivesWayToAFreshClient) {
  // The first CONNECT gets no answer: the library's own limit is 30 s, and in rare states it
  // never reports the outcome at all. The session gives up after its own wait, closes that
  // client (the mini broker takes no second connection before) and connects with a new one.
  MiniBroker mini([](int, int attempt) { return attempt == 1 ? -1 : 0; });
  writeConf(mini.Port());
  BrokerSessionOptions o = options();
  o.timings.connectWait = 1s;
  BrokerSession session(std::move(o));
  std::atomic<bool> returned{false};
  std::thread run = runInBackground(session, returned);
  if (!testing::Eventually([&] { return returned.load(); }, 30s)) {
    endWithLog("no connection after the silent attempt");
  }
  run.join();
  EXPECT_EQ(mini.Levels(), (std::vector<int>{4, 3}));
  EXPECT_NE(
      root_.TodayLog().find(
          " - WARNING - Cliente MQTT substituído: a tentativa de conexão não terminou em 1000 ms"),
      std::string::npos)
      << root_.TodayLog();
  EXPECT_TRUE(testing::Eventually([&] { return session.SchedulerRunning(); })) << root_.TodayLog();
  EXPECT_TRUE(session.Connected());
}

TEST_F(BrokerSessionTest, APublicationThatIsNeverAcknowledgedEndsWithAnError) {
  // The broker takes the connection and the publications but never acknowledges one: neither a
  // reply of the dispatcher nor the presence publication may wait for ever.
  MiniBroker mini([](int, int) { return 0; }, false);
  writeConf(mini.Port());
  BrokerSessionOptions o = options();
  o.timings.publishWait = 1s;
  auto session = std::make_unique<BrokerSession>(std::move(o));
  session->Run();
  auto reply = std::async(std::launch::async,
                          [&] { return session->Publish("equipment/17/reply", "{}", 1, false); });
  if (reply.wait_for(20s) != std::future_status::ready) {
    endWithLog("the unacknowledged publication still waits");
  }
  const Error err = reply.get();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "a publicação não terminou em 1000 ms");
  // The session ends: its presence task no longer waits either.
  auto ended = std::async(std::launch::async, [&] { session.reset(); });
  if (ended.wait_for(20s) != std::future_status::ready) endWithLog("the session never ended");
}

TEST_F(BrokerSessionTest, APingWithoutAnswerEndsTheConnectionWithoutADisconnect) {
  // The broker takes the connection but never answers a ping. Once the ping's answer time has
  // passed the connection counts as lost: closed without a disconnect (so a broker publishes
  // the last will), logged, and made again.
  MiniBroker mini([](int, int) { return 0; }, true, false);
  writeConf(mini.Port());
  BrokerSessionOptions o = options();
  o.timings.keepAlive = 5s;  // the least the library takes
  o.timings.pingAnswer = 500ms;
  BrokerSession session(std::move(o));
  session.Run();
  EXPECT_TRUE(testing::Eventually([&] {
    return root_.TodayLog().find(
               " - NOTICE - Desconectado do servidor: sem resposta ao ping do servidor") !=
           std::string::npos;
  })) << root_.TodayLog();
  EXPECT_TRUE(testing::Eventually([&] { return mini.Levels().size() >= 2; }))
      << "no new connection";
  EXPECT_EQ(mini.Disconnects(), 0);
}

}  // namespace
}  // namespace ombrix
