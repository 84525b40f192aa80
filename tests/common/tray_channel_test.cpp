#include "commands/tray_surveyor.h"
#include "tray_respondent.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "dbus_bus.h"
#include "files.h"
#include "test_root.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const char kNanocat[] = "/usr/bin/nanocat";
const char kScreenshot[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const char kPrintScreen[] = R"({"action":"print_screen","equipment_id":"17","type":"command"})";

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds max = 10s) {
  const auto deadline = Clock::now() + max;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string errorText(int nng_code) {
  return nng_strerror(nng_code);
}

long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The tray's side as the tests play it: screenshots handed out in turn (each after its delay),
// notifications and folder openings recorded.
struct Shot {
  Result<std::string> result;
  std::chrono::milliseconds delay{0};
};

class TestActions : public TrayActions {
 public:
  explicit TestActions(std::vector<Shot> shots = {{std::string(kScreenshot)}})
      : shots_(std::move(shots)) {}

  Result<std::string> PrintScreen() override {
    Shot shot{std::string()};
    {
      std::lock_guard lock(mu_);
      const size_t i = std::min(prints_, shots_.size() - 1);
      shot = shots_[i];
      ++prints_;
    }
    std::this_thread::sleep_for(shot.delay);
    return shot.result;
  }
  Error Dispatch(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltips_.emplace_back(title, text);
    return dispatchError_;
  }
  void OpenDownloadsDir() override { ++opens_; }

  void SetDispatchError(Error e) {
    std::lock_guard lock(mu_);
    dispatchError_ = std::move(e);
  }
  size_t Prints() const {
    std::lock_guard lock(mu_);
    return prints_;
  }
  std::vector<std::pair<std::string, std::string>> Tooltips() const {
    std::lock_guard lock(mu_);
    return tooltips_;
  }
  int Opens() const { return opens_.load(); }

 private:
  mutable std::mutex mu_;
  std::vector<Shot> shots_;
  size_t prints_ = 0;
  std::vector<std::pair<std::string, std::string>> tooltips_;
  Error dispatchError_;
  std::atomic<int> opens_{0};
};

// A respondent running Connect in a thread of its own, closed and joined when it goes.
class RunningRespondent {
 public:
  RunningRespondent(TrayActions& actions, const std::string& socket_file,
                    RespondentTimings timings = {})
      : respondent_(actions, socket_file, timings), thread_([this] { respondent_.Connect(); }) {}
  ~RunningRespondent() {
    respondent_.Close();
    thread_.join();
  }
  Respondent& get() { return respondent_; }

 private:
  Respondent respondent_;
  std::thread thread_;
};

// A program run for a test (as root, or as nobody through setpriv), ended by its pidfd.
class Program {
 public:
  Program(const std::string& path, std::vector<std::string> args, bool as_nobody) {
    std::vector<std::string> argv;
    std::string file = path;
    if (as_nobody) {
      file = "/usr/bin/setpriv";
      argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", path};
    } else {
      argv = {path};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = ChildProcess::Start(file, argv);
    if (!child.ok()) ADD_FAILURE() << child.error().Text();
    if (child.ok()) child_.emplace(std::move(child.value()));
  }
  ~Program() { Stop(); }
  void Stop() {
    if (!child_) return;
    (void)child_->Signal(SIGKILL);
    child_->WaitUntil(Clock::now() + 10s);
  }
  std::string Out() const { return child_ ? child_->Snapshot().out : std::string(); }

 private:
  std::optional<ChildProcess> child_;
};

// The process's umask for a scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

class IPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Programs run as nobody must reach the socket and the tray program below the root.
    fs::permissions(root_.Root(), fs::perms(0755));
    ASSERT_TRUE(MakeRunDir(GetPaths().RunDir).ok());
  }

  const std::string& socketFile() const { return GetPaths().SocketFile; }

  std::unique_ptr<Surveyor> listen(const std::string& socket_file) {
    auto s = std::make_unique<Surveyor>(GetPaths().TrayFile);
    if (Error err = s->Open(); !err.ok()) ADD_FAILURE() << "open: " << err.Text();
    if (Error err = s->Listen(socket_file); !err.ok()) ADD_FAILURE() << "listen: " << err.Text();
    return s;
  }
  std::unique_ptr<Surveyor> listen() { return listen(socketFile()); }

  testing::TestRoot root_;
};

TEST_F(IPCTest, WithoutATraySendingReturnsAtOnceAndWaitingFailsAfterTheSurveyTime) {
  auto s = listen();

  auto start = Clock::now();
  auto sent = s->Send(R"({"action":"show_tooltip"})", false);
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  EXPECT_EQ(sent.value(), "");
  EXPECT_LT(msSince(start), 1000);

  start = Clock::now();
  auto answer = s->Send(kPrintScreen, true);
  const long waited = msSince(start);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Text(), errorText(NNG_ETIMEDOUT));
  EXPECT_GE(waited, 1800);  // the survey time, not an immediate failure
  EXPECT_LT(waited, 6000);
  EXPECT_EQ(count(root_.TodayLog(),
                  " - ERROR - Falha ao receber resposta via IPC:  " + errorText(NNG_ETIMEDOUT)),
            1u);
}

TEST_F(IPCTest, TheTrayAnswersTheScreenshotAndActsOnTheOtherRequests) {
  auto s = listen();
  TestActions actions;
  RunningRespondent tray(actions, socketFile());
  ASSERT_TRUE(waitUntil([&] { return s->ConnectedPeers() == 1; }));

  auto answer = s->Send(kPrintScreen, true);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer.value(), kScreenshot);

  const std::string tooltip =
      R"({"action":"show_tooltip","_title":"Aviso","_text":"Reinício às 18h"})";
  ASSERT_TRUE(s->Send(tooltip, false).ok());
  ASSERT_TRUE(waitUntil([&] { return !actions.Tooltips().empty(); }));
  EXPECT_EQ(actions.Tooltips()[0],
            std::make_pair(std::string("Aviso"), std::string("Reinício às 18h")));

  // The survey that follows a download, in the one-member-per-line layout.
  auto downloads = MapToString(Json{{"action", "open_downloads_dir"}});
  ASSERT_TRUE(downloads.ok());
  ASSERT_TRUE(s->Send(downloads.value(), false).ok());
  EXPECT_TRUE(waitUntil([&] { return actions.Opens() == 1; }));

  // A notification that fails is logged by the tray.
  actions.SetDispatchError(Error::New("sem servidor de notificações"));
  ASSERT_TRUE(s->Send(tooltip, false).ok());
  EXPECT_TRUE(waitUntil([&] {
    return root_.TodayLog().find(
               " - ERROR - Erro ao disparar notificação:  sem servidor de notificações") !=
           std::string::npos;
  }));

  const std::string log = root_.TodayLog();
  EXPECT_NE(log.find(" - NOTICE - Conexão IPC estabelecida"), std::string::npos);
  EXPECT_NE(log.find(fmt::format(" - DEBUG - Recebido comando {} via IPC", kPrintScreen)),
            std::string::npos);
  EXPECT_NE(log.find(" - DEBUG - Recebido ação: {print_screen  17 "), std::string::npos);
  EXPECT_NE(log.find(fmt::format(" - DEBUG - Dados do PrintScreen: {}", kScreenshot)),
            std::string::npos);
}

TEST_F(IPCTest, AFailedScreenshotIsNotAnswered) {
  auto s = listen();
  TestActions actions({{Error::New("o usuário da bandeja não é o usuário ativo")}});
  RunningRespondent tray(actions, socketFile());
  ASSERT_TRUE(waitUntil([&] { return s->ConnectedPeers() == 1; }));

  auto answer = s->Send(kPrintScreen, true);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Text(), errorText(NNG_ETIMEDOUT));
  EXPECT_EQ(actions.Prints(), 1u);
  EXPECT_NE(
      root_.TodayLog().find(
          " - ERROR - Erro ao obter PrintScreen:  o usuário da bandeja não é o usuário ativo"),
      std::string::npos);
}

TEST_F(IPCTest, AReplyAfterTheSurveyTimeIsDroppedAndNeverReachesTheNextSurvey) {
  auto s = listen();
  TestActions actions({{std::string("late"), 2500ms}, {std::string("fresh")}});
  RunningRespondent tray(actions, socketFile());
  ASSERT_TRUE(waitUntil([&] { return s->ConnectedPeers() == 1; }));

  auto start = Clock::now();
  auto first = s->Send(kPrintScreen, true);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Text(), errorText(NNG_ETIMEDOUT));
  EXPECT_LT(msSince(start), 2450);  // it did not wait for the late reply

  // The tray answers "late" while this survey is out: only this survey's own reply counts.
  auto second = s->Send(kPrintScreen, true);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(second.value(), "fresh");
}

TEST_F(IPCTest, ASecondSurveyEndsTheWaitOfTheFirstAtOnce) {
  auto s = listen();
  for (bool second_waits : {false, true}) {
    SCOPED_TRACE(second_waits ? "second survey waits" : "second survey does not wait");
    Result<std::string> first = Error::New("not run");
    Clock::time_point first_done;
    std::thread waiter([&] {
      first = s->Send(kPrintScreen, true);
      first_done = Clock::now();
    });
    std::this_thread::sleep_for(100ms);
    const auto second_sent = Clock::now();
    auto second = s->Send(R"({"action":"show_tooltip"})", second_waits);
    waiter.join();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().Text(), errorText(NNG_ECANCELED));
    EXPECT_LT(
        std::chrono::duration_cast<std::chrono::milliseconds>(first_done - second_sent).count(),
        1000);
    EXPECT_EQ(second.ok(), !second_waits);  // nobody answers the second one either
  }
}

TEST_F(IPCTest, AStaleSocketFileIsReplacedAndTheNewOneHasMode0777) {
  // Left behind by a run that ended without closing: a socket file on which nobody accepts.
  {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketFile().c_str());
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_EQ(::chmod(socketFile().c_str(), 0600), 0);

  Umask mask(077);  // the mode does not come through the umask
  auto s = listen();
  struct stat after {};
  ASSERT_EQ(::lstat(socketFile().c_str(), &after), 0);
  EXPECT_TRUE(S_ISSOCK(after.st_mode));
  EXPECT_EQ(after.st_mode & 07777, 0777u);

  TestActions actions;
  RunningRespondent tray(actions, socketFile());
  ASSERT_TRUE(waitUntil([&] { return s->ConnectedPeers() == 1; }));
  auto answer = s->Send(kPrintScreen, true);
  EXPECT_TRUE(answer.ok()) << answer.error().Text();
}

TEST_F(IPCTest, ASecondListenerOnALiveSocketFailsAndLeavesTheFirstWorking) {
  auto first = listen();
  TestActions actions;
  RunningRespondent tray(actions, socketFile());
  ASSERT_TRUE(waitUntil([&] { return first->ConnectedPeers() == 1; }));

  Surveyor second(GetPaths().TrayFile);
  ASSERT_TRUE(second.Open().ok());
  Error err = second.Listen(socketFile());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), errorText(NNG_EADDRINUSE));

  EXPECT_TRUE(FileExist(socketFile()));
  auto answer = first->Send(kPrintScreen, true);
  EXPECT_TRUE(answer.ok()) << answer.error().Text();
}

TEST_F(IPCTest, AfterTheAgentRestartsAConnectedTrayIsBackWithinAFewReconnectIntervals) {
  TestActions actions({{std::string("before")}, {std::string("after")}});
  auto first = listen();
  RunningRespondent tray(actions, socketFile());
  ASSERT_TRUE(waitUntil([&] { return first->ConnectedPeers() == 1; }));
  ASSERT_EQ(first->Send(kPrintScreen, true).value(), "before");

  first->Close();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketFile())));  // closing removed the file
  EXPECT_FALSE(first->Send(kPrintScreen, false).ok());
  std::this_thread::sleep_for(300ms);  // the tray keeps trying meanwhile

  auto second = listen();
  const auto listening = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return second->ConnectedPeers() == 1; }, 5s));
  const long back_after = msSince(listening);
  RecordProperty("reconnect_ms", static_cast<int>(back_after));
  // About one reconnect interval (100 ms); the bound only says it is not the first-dial pause.
  EXPECT_LT(back_after, 1500);
  auto answer = second->Send(kPrintScreen, true);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer.value(), "after");
  EXPECT_EQ(count(root_.TodayLog(), "Conexão IPC estabelecida"), 1u);  // no new dial
}

TEST_F(IPCTest, TheFirstDialIsRetriedUntilTheAgentListens) {
  TestActions actions;
  RunningRespondent tray(actions, socketFile(), {.firstDialRetry = 200ms});
  const std::string failure = " - ERROR - Falha ao se comunicar com o serviço do agente: ";
  ASSERT_TRUE(waitUntil([&] { return count(root_.TodayLog(), failure) >= 3; }));
  EXPECT_EQ(count(root_.TodayLog(), "Conexão IPC estabelecida"), 0u);

  auto s = listen();
  ASSERT_TRUE(waitUntil([&] { return s->ConnectedPeers() == 1; }, 5s));
  EXPECT_TRUE(waitUntil(
      [&] { return count(root_.TodayLog(), " - NOTICE - Conexão IPC estabelecida") == 1; }));
  auto answer = s->Send(kPrintScreen, true);
  EXPECT_TRUE(answer.ok()) << answer.error().Text();
}

TEST_F(IPCTest, SurveysWithoutATrayActionAreOnlyLogged) {
  struct Case {
    std::string survey;
    std::string logged;
  } cases[] = {
      {"{}", " - DEBUG - Nenhuma ação definida para o comando \x1b[0m"},
      {R"({"action":"reboot"})", " - DEBUG - Nenhuma ação definida para o comando reboot\x1b[0m"},
      {"not json", " - ERROR -  invalid character in JSON command"},
      // A field of the wrong type: not decoded, so not acted on even though the action is known.
      {R"({"action":"print_screen","pid":"x"})",
       " - ERROR -  json: cannot unmarshal string into field CommandMSG.pid"},
  };
  // One channel per case, all at once: each wait lasts the survey time.
  struct Channel {
    std::unique_ptr<Surveyor> surveyor;
    std::unique_ptr<TestActions> actions;
    std::unique_ptr<RunningRespondent> tray;
    Result<std::string> answer = Error::New("not run");
  };
  std::vector<Channel> channels(std::size(cases));
  for (size_t i = 0; i < channels.size(); ++i) {
    const std::string path = GetPaths().RunDir + fmt::format("/case{}.sock", i);
    channels[i].surveyor = listen(path);
    channels[i].actions = std::make_unique<TestActions>();
    channels[i].tray = std::make_unique<RunningRespondent>(*channels[i].actions, path);
  }
  for (auto& c : channels)
    ASSERT_TRUE(waitUntil([&] { return c.surveyor->ConnectedPeers() == 1; }));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < channels.size(); ++i) {
    threads.emplace_back(
        [&, i] { channels[i].answer = channels[i].surveyor->Send(cases[i].survey, true); });
  }
  for (auto& t : threads) t.join();

  const std::string log = root_.TodayLog();
  for (size_t i = 0; i < channels.size(); ++i) {
    SCOPED_TRACE(cases[i].survey);
    ASSERT_FALSE(channels[i].answer.ok());
    EXPECT_EQ(channels[i].answer.error().Text(), errorText(NNG_ETIMEDOUT));
    EXPECT_EQ(channels[i].actions->Prints(), 0u);
    EXPECT_TRUE(channels[i].actions->Tooltips().empty());
    EXPECT_EQ(channels[i].actions->Opens(), 0);
    EXPECT_NE(log.find(" - DEBUG - Recebido comando " + cases[i].survey + " via IPC"),
              std::string::npos);
    EXPECT_NE(log.find(cases[i].logged), std::string::npos) << log;
  }
}

TEST_F(IPCTest, MessagesUpTo1MiBPassAndLargerOnesAreRefused) {
  const std::string large(kMaxIPCMessage - 1024, 'A');
  TestActions actions({{large}, {std::string(2 * kMaxIPCMessage, 'B')}, {std::string("ok")}});
  auto s = listen();
  RunningRespondent tray(actions, socketFile());
  ASSERT_TRUE(waitUntil([&] { return s->ConnectedPeers() == 1; }));

  auto answer = s->Send(kPrintScreen, true);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer.value(), large);

  answer = s->Send(kPrintScreen, true);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Text(), errorText(NNG_ETIMEDOUT));

  // The oversized reply cost the tray its connection; it comes back by itself.
  ASSERT_TRUE(waitUntil([&] { return s->ConnectedPeers() == 1; }));
  answer = s->Send(kPrintScreen, true);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer.value(), "ok");
}

TEST_F(IPCTest, ConcurrentSurveysEachEndWithTheirOwnOutcome) {
  auto s = listen();
  TestActions actions;
  RunningRespondent tray(actions, socketFile());
  ASSERT_TRUE(waitUntil([&] { return s->ConnectedPeers() == 1; }));

  std::atomic<int> answered{0}, superseded{0}, timed_out{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = s->Send(kPrintScreen, true);
        if (r.ok() && r.value() == kScreenshot) {
          ++answered;
        } else if (!r.ok() && r.error().Text() == errorText(NNG_ECANCELED)) {
          ++superseded;
        } else if (!r.ok() && r.error().Text() == errorText(NNG_ETIMEDOUT)) {
          ++timed_out;  // the tray's queue was full and it missed the survey
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered + superseded + timed_out + other, 40);
  EXPECT_EQ(other, 0);
  // Once the storm is over the channel works as before.
  auto answer = s->Send(kPrintScreen, true);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer.value(), kScreenshot);
}

// The agent keeps a peer only when it runs the installed tray program or runs as the superuser.
// Real respondents from an independent implementation of the protocol (nanocat) play the peers.
// A peer stays when it runs as the superuser, or when it runs the installed tray program and its
// user has a graphical session according to the login manager (a private bus with logind's
// mock). Any local user can start the genuine tray; that alone lets nobody in.
TEST_F(IPCTest, OnlyTheSuperuserOrTheTrayOfAGraphicalSessionStaysConnected) {
  const std::string tray_file = GetPaths().TrayFile;
  fs::create_directories(fs::path(tray_file).parent_path());
  fs::permissions(GetPaths().Root + "/bin", fs::perms(0755));
  fs::permissions(fs::path(tray_file).parent_path(), fs::perms(0755));
  fs::copy_file(kNanocat, tray_file);
  fs::permissions(tray_file, fs::perms(0755));
  testing::PrivateSystemBus bus(root_.Root());
  ASSERT_TRUE(bus.StartMock("logind", "org.freedesktop.login1"));
  // The session of nobody, once there, with the type a case gives it.
  std::string session;
  auto setSessionType = [&](const std::string& type) {
    if (session.empty()) {
      bus.Proxy("org.freedesktop.login1", "/org/freedesktop/login1")
          ->callMethod("AddSession")
          .onInterface("org.freedesktop.DBus.Mock")
          .withArguments(std::string("c7"), std::string("seat0"), uint32_t{65534},
                         std::string("nobody"), true)
          .storeResultsTo(session);
    }
    bus.Proxy("org.freedesktop.login1", session)
        ->callMethod("Set")
        .onInterface("org.freedesktop.DBus.Properties")
        .withArguments(std::string("org.freedesktop.login1.Session"), std::string("Type"),
                       sdbus::Variant(type));
  };

  struct Case {
    const char* name;
    std::string program;
    bool as_nobody;
    const char* session_type;  // nullptr: the user has no session
    bool kept;
  } cases[] = {
      {"another program of the superuser", kNanocat, false, nullptr, true},
      {"another program of another user", kNanocat, true, nullptr, false},
      {"the tray program of a second local user without a session", tray_file, true, nullptr,
       false},
      {"the tray program of a user with a text session only", tray_file, true, "tty", false},
      {"the tray program of a user with a graphical session", tray_file, true, "x11", true},
      {"another program of a user with a graphical session", kNanocat, true, "wayland", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.session_type) setSessionType(c.session_type);
    const size_t mark = root_.TodayLog().size();
    auto s = listen();
    Program peer(c.program,
                 {"--respondent", "--connect", IPCAddress(socketFile()), "-A", "-D", c.name},
                 c.as_nobody);
    if (c.kept) {
      ASSERT_TRUE(waitUntil([&] { return s->ConnectedPeers() == 1; }));
      auto answer = s->Send(kPrintScreen, true);
      ASSERT_TRUE(answer.ok()) << answer.error().Text();
      EXPECT_EQ(answer.value(), c.name);
      EXPECT_TRUE(waitUntil([&] { return peer.Out().find(kPrintScreen) != std::string::npos; }));
      EXPECT_EQ(s->DroppedPeers(), 0u);
    } else {
      ASSERT_TRUE(waitUntil([&] { return s->DroppedPeers() >= 1; }));
      // It keeps coming back and is dropped every time; no survey ever reaches it.
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(s->Send(kPrintScreen, false).ok());
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_FALSE(s->Send(kPrintScreen, true).ok());
      EXPECT_EQ(s->ConnectedPeers(), 0u);
      peer.Stop();
      EXPECT_EQ(peer.Out(), "");
      EXPECT_NE(root_.TodayLog().substr(mark).find(" - WARNING - Conexão IPC recusada: o "),
                std::string::npos);
    }
  }
}

// The tray's side against an independent surveyor (nanocat): it answers a listener of the
// superuser and drops any other before a survey arrives.
TEST_F(IPCTest, TheTrayAnswersOnlyAListenerOfTheSuperuser) {
  const std::string open_dir = root_.Path("open");
  fs::create_directories(open_dir);
  fs::permissions(open_dir, fs::perms(01777));
  struct Case {
    const char* name;
    bool as_nobody;
  } cases[] = {{"superuser", false}, {"another user", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = open_dir + "/" + (c.as_nobody ? "nobody.sock" : "root.sock");
    const size_t mark = root_.TodayLog().size();
    TestActions actions;
    Program agent(kNanocat,
                  {"--surveyor", "--bind", IPCAddress(path), "-D", R"({"action":"print_screen"})",
                   "-A", "-i", "1"},
                  c.as_nobody);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(fs::symlink_status(path)); }));
    RunningRespondent tray(actions, path);
    if (!c.as_nobody) {
      EXPECT_TRUE(waitUntil([&] { return agent.Out().find(kScreenshot) != std::string::npos; }));
      EXPECT_EQ(tray.get().DroppedListeners(), 0u);
    } else {
      ASSERT_TRUE(waitUntil([&] { return tray.get().DroppedListeners() >= 1; }));
      std::this_thread::sleep_for(2200ms);  // two surveys go out meanwhile
      EXPECT_EQ(actions.Prints(), 0u);
      EXPECT_EQ(agent.Out(), "");
      const std::string log = root_.TodayLog().substr(mark);
      EXPECT_EQ(log.find("Recebido comando"), std::string::npos);
      EXPECT_NE(log.find(" - WARNING - Conexão IPC recusada: o serviço em " + path +
                         " não executa como superusuário (usuário 65534)"),
                std::string::npos);
    }
  }
}

TEST(IPCPeer, TheProgramIsRecognisedByItsFileNotByItsName) {
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string dir =
      (fs::temp_directory_path() / fmt::format("ombrix-ipc-{}", ::getpid())).string();
  fs::create_directories(dir);
  fs::copy_file(self, dir + "/copy", fs::copy_options::overwrite_existing);
  fs::create_symlink(self, dir + "/link");
  struct Case {
    uint64_t pid;
    std::string program;
    bool runs;
  } cases[] = {
      {static_cast<uint64_t>(::getpid()), self, true},
      {static_cast<uint64_t>(::getpid()), dir + "/link", true},   // another name of the same file
      {static_cast<uint64_t>(::getpid()), dir + "/copy", false},  // the same bytes in another file
      {static_cast<uint64_t>(::getpid()), "/bin/sh", false},
      {static_cast<uint64_t>(::getpid()), dir + "/missing", false},
      {0, self, false},
      {static_cast<uint64_t>(::getpid()), "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessRunsProgram(c.pid, c.program), c.runs) << c.pid << " " << c.program;
  }
  fs::remove_all(dir);
}

TEST(IPCRunDir, CreatedWithMode0755WhateverTheUmaskAndLeftAloneWhenPresent) {
  testing::TestRoot root;
  for (mode_t mask : {0000, 0022, 0077}) {
    Umask m(mask);
    const std::string dir = root.Path(fmt::format("run{:o}", mask));
    ASSERT_TRUE(MakeRunDir(dir).ok());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "umask " << mask;
  }
  const std::string existing = root.Path("existing");
  ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
  ASSERT_TRUE(MakeRunDir(existing).ok());
  struct stat st {};
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  Error err = MakeRunDir(root.Path("missing/run"));  // one level only
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("mkdir "), std::string::npos);
}

}  // namespace
}  // namespace ombrix
