#include "commands/tray_surveyor.h"
#include "tray_respondent.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/survey0/respond.h>
#include <nng/protocol/survey0/survey.h>

#include "child_process.h"
#include "dbus_bus.h"
#include "eventually.h"
#include "files.h"
#include "sp_ipc.h"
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

constexpr uid_t kNobody = 65534;

// A program run for a test (as root, or as another user through setpriv), ended by its pidfd.
class Program {
 public:
  Program(const std::string& path, std::vector<std::string> args, bool as_nobody)
      : Program(path, std::move(args), as_nobody ? std::optional<uid_t>(kNobody) : std::nullopt) {}
  Program(const std::string& path, std::vector<std::string> args, std::optional<uid_t> user) {
    std::vector<std::string> argv;
    std::string file = path;
    if (user) {
      file = "/usr/bin/setpriv";
      argv = {"setpriv", fmt::format("--reuid={}", *user), fmt::format("--regid={}", *user),
              "--clear-groups", path};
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

  // nanocat installed as the tray program, reachable by every user.
  std::string installTrayProgram() {
    const std::string tray_file = GetPaths().TrayFile;
    fs::create_directories(fs::path(tray_file).parent_path());
    fs::permissions(GetPaths().Root + "/bin", fs::perms(0755));
    fs::permissions(fs::path(tray_file).parent_path(), fs::perms(0755));
    fs::copy_file(kNanocat, tray_file);
    fs::permissions(tray_file, fs::perms(0755));
    return tray_file;
  }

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
  ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 1; }));

  auto answer = s->Send(kPrintScreen, true);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer.value(), kScreenshot);

  const std::string tooltip =
      R"({"action":"show_tooltip","_title":"Aviso","_text":"Reinício às 18h"})";
  ASSERT_TRUE(s->Send(tooltip, false).ok());
  ASSERT_TRUE(testing::Eventually([&] { return !actions.Tooltips().empty(); }));
  EXPECT_EQ(actions.Tooltips()[0],
            std::make_pair(std::string("Aviso"), std::string("Reinício às 18h")));

  // The survey that follows a download, in the one-member-per-line layout.
  auto downloads = MapToString(Json{{"action", "open_downloads_dir"}});
  ASSERT_TRUE(downloads.ok());
  ASSERT_TRUE(s->Send(downloads.value(), false).ok());
  EXPECT_TRUE(testing::Eventually([&] { return actions.Opens() == 1; }));

  // A notification that fails is logged by the tray.
  actions.SetDispatchError(Error::New("sem servidor de notificações"));
  ASSERT_TRUE(s->Send(tooltip, false).ok());
  EXPECT_TRUE(testing::Eventually([&] {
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
  ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 1; }));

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
  ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 1; }));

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
  ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 1; }));
  auto answer = s->Send(kPrintScreen, true);
  EXPECT_TRUE(answer.ok()) << answer.error().Text();
}

TEST_F(IPCTest, ASecondListenerOnALiveSocketFailsAndLeavesTheFirstWorking) {
  auto first = listen();
  TestActions actions;
  RunningRespondent tray(actions, socketFile());
  ASSERT_TRUE(testing::Eventually([&] { return first->ConnectedPeers() == 1; }));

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
  ASSERT_TRUE(testing::Eventually([&] { return first->ConnectedPeers() == 1; }));
  ASSERT_EQ(first->Send(kPrintScreen, true).value(), "before");

  first->Close();
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketFile())));  // closing removed the file
  EXPECT_FALSE(first->Send(kPrintScreen, false).ok());
  std::this_thread::sleep_for(300ms);  // the tray keeps trying meanwhile

  auto second = listen();
  const auto listening = Clock::now();
  ASSERT_TRUE(testing::Eventually([&] { return second->ConnectedPeers() == 1; }, 5s));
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
  ASSERT_TRUE(testing::Eventually([&] { return count(root_.TodayLog(), failure) >= 3; }));
  EXPECT_EQ(count(root_.TodayLog(), "Conexão IPC estabelecida"), 0u);

  auto s = listen();
  ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 1; }, 5s));
  EXPECT_TRUE(testing::Eventually(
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
      {"not json", " - ERROR -  caractere inválido no comando JSON"},
      // A field of the wrong type: not decoded, so not acted on even though the action is known.
      {R"({"action":"print_screen","pid":"x"})",
       " - ERROR -  json: não é possível converter string no campo CommandMSG.pid"},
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
    ASSERT_TRUE(testing::Eventually([&] { return c.surveyor->ConnectedPeers() == 1; }));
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
  ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 1; }));

  auto answer = s->Send(kPrintScreen, true);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer.value(), large);

  answer = s->Send(kPrintScreen, true);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Text(), errorText(NNG_ETIMEDOUT));

  // The oversized reply cost the tray its connection; it comes back by itself.
  ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 1; }));
  answer = s->Send(kPrintScreen, true);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer.value(), "ok");
}

TEST_F(IPCTest, ConcurrentSurveysEachEndWithTheirOwnOutcome) {
  auto s = listen();
  TestActions actions;
  RunningRespondent tray(actions, socketFile());
  ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 1; }));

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
  const std::string tray_file = installTrayProgram();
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
      ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 1; }));
      auto answer = s->Send(kPrintScreen, true);
      ASSERT_TRUE(answer.ok()) << answer.error().Text();
      EXPECT_EQ(answer.value(), c.name);
      EXPECT_TRUE(
          testing::Eventually([&] { return peer.Out().find(kPrintScreen) != std::string::npos; }));
      EXPECT_EQ(s->DroppedPeers(), 0u);
    } else {
      ASSERT_TRUE(testing::Eventually([&] { return s->DroppedPeers() >= 1; }));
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

// Two users with a desktop each: the one at the screen and one whose session is in the
// background. Both trays are let in, but a survey reaches only the tray of the user at the screen
// (and the superuser's peers); a switch of sessions moves them.
TEST_F(IPCTest, SurveysGoOnlyToTheTrayOfTheUserAtTheScreen) {
  const std::string tray_file = installTrayProgram();
  testing::PrivateSystemBus bus(root_.Root());
  ASSERT_TRUE(bus.StartMock("logind", "org.freedesktop.login1"));
  const uid_t kAna = 4321;
  auto addSession = [&](const std::string& id, uid_t uid, const std::string& name) {
    std::string path;
    bus.Proxy("org.freedesktop.login1", "/org/freedesktop/login1")
        ->callMethod("AddSession")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(id, std::string("seat0"), uint32_t{uid}, name, true)
        .storeResultsTo(path);
    bus.Proxy("org.freedesktop.login1", path)
        ->callMethod("Set")
        .onInterface("org.freedesktop.DBus.Properties")
        .withArguments(std::string("org.freedesktop.login1.Session"), std::string("Type"),
                       sdbus::Variant(std::string("x11")));
    return path;
  };
  // The last session added is the active one.
  const std::string ana_session = addSession("c1", kAna, "ana");
  const std::string nobody_session = addSession("c2", kNobody, "nobody");
  auto activate = [&](const std::string& id, const std::string& path) {
    bus.Proxy("org.freedesktop.login1", "/org/freedesktop/login1/seat/seat0")
        ->callMethod("Set")
        .onInterface("org.freedesktop.DBus.Properties")
        .withArguments(std::string("org.freedesktop.login1.Seat"), std::string("ActiveSession"),
                       sdbus::Variant(sdbus::Struct<std::string, sdbus::ObjectPath>(
                           id, sdbus::ObjectPath(path))));
  };

  auto s = listen();
  auto respondent = [&](const char* answer, std::optional<uid_t> user) {
    return std::make_unique<Program>(
        tray_file,
        std::vector<std::string>{"--respondent", "--connect", IPCAddress(socketFile()), "-A", "-D",
                                 answer},
        user);
  };
  auto ana = respondent("ana", kAna);
  auto nobody = respondent("nobody", kNobody);
  auto superuser = respondent("root", std::nullopt);
  ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 3; }));

  const char kTooltip[] =
      R"({"action":"show_tooltip","_title":"Aviso","_text":"apenas para a tela"})";
  struct Case {
    const char* name;
    std::function<void()> before;
    Program* at_screen;  // nullptr: nobody is at the screen
    Program* background;
  } cases[] = {
      {"nobody at the screen, ana in the background", [] {}, nobody.get(), ana.get()},
      {"after a switch to ana", [&] { activate("c1", ana_session); }, ana.get(), nobody.get()},
      {"back to nobody", [&] { activate("c2", nobody_session); }, nobody.get(), ana.get()},
      {"no session at the screen", [&] { activate("", "/"); }, nullptr, ana.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const std::string background_before = c.background->Out();
    const std::string screen_before = c.at_screen ? c.at_screen->Out() : std::string();
    const size_t root_before = count(superuser->Out(), kPrintScreen);
    ASSERT_TRUE(s->Send(kTooltip, false).ok());
    // Whichever peer answers first; the survey goes to the superuser's peer in every case.
    (void)s->Send(kPrintScreen, true);
    ASSERT_TRUE(
        testing::Eventually([&] { return count(superuser->Out(), kPrintScreen) > root_before; }));
    if (c.at_screen) {
      EXPECT_TRUE(testing::Eventually([&] {
        const std::string out = c.at_screen->Out().substr(screen_before.size());
        return out.find(kTooltip) != std::string::npos &&
               out.find(kPrintScreen) != std::string::npos;
      }));
    }
    // Whatever reached the user at the screen has had the time to reach the other one too.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c.background->Out(), background_before);
  }
  EXPECT_EQ(s->ConnectedPeers(), 3u);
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
    ASSERT_TRUE(testing::Eventually([&] { return fs::exists(fs::symlink_status(path)); }));
    RunningRespondent tray(actions, path);
    if (!c.as_nobody) {
      EXPECT_TRUE(
          testing::Eventually([&] { return agent.Out().find(kScreenshot) != std::string::npos; }));
      EXPECT_EQ(tray.get().DroppedListeners(), 0u);
    } else {
      ASSERT_TRUE(testing::Eventually([&] { return tray.get().DroppedListeners() >= 1; }));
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

// A peer written byte by byte by the test, connected to the agent's socket as the superuser (the
// test's own process), speaking whatever protocol a case wants.
class RawPeer {
 public:
  RawPeer(const std::string& path, uint16_t protocol) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    const auto header = sp::ConnectionHeader(protocol);
    Write(std::string(header.data(), header.size()));
  }
  void Write(const std::string& bytes) {
    EXPECT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Exactly n bytes, or nothing when the connection ends or 5 s pass first.
  std::optional<std::string> Read(size_t n) {
    std::string got;
    const auto deadline = Clock::now() + 5s;
    while (got.size() < n && Clock::now() < deadline) {
      pollfd pfd{.fd = fd_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t r = ::recv(fd_.get(), buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) return std::nullopt;
      got.append(buf, static_cast<size_t>(r));
    }
    if (got.size() < n) return std::nullopt;
    return got;
  }
  std::optional<std::string> ReadFrame() {
    auto prefix = Read(9);
    if (!prefix || (*prefix)[0] != 1) return std::nullopt;
    uint64_t length = 0;
    for (int i = 1; i <= 8; ++i) length = (length << 8) | static_cast<unsigned char>((*prefix)[i]);
    return Read(length);
  }
  // Whether the other side ended the connection within 5 s.
  bool Dropped() {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      pollfd pfd{.fd = fd_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[256];
      if (::recv(fd_.get(), buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }
  void Close() { fd_.reset(); }
  static std::string Frame(const std::string& content) {
    std::string s(1, '\x01');
    for (int i = 7; i >= 0; --i)
      s.push_back(static_cast<char>(uint64_t{content.size()} >> (8 * i)));
    return s + content;
  }

 private:
  UniqueFd fd_;
};

const std::string kSurveyorHeader("\0SP\0\0\x62\0\0", 8);

TEST_F(IPCTest, OnlyTheFirstReplyToTheCurrentSurveyCounts) {
  auto s = listen();
  RawPeer peer(socketFile(), sp::kRespondent);
  ASSERT_EQ(peer.Read(8), kSurveyorHeader);
  ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 1; }));

  ASSERT_TRUE(s->Send("primeira", false).ok());
  auto first = peer.ReadFrame();
  ASSERT_TRUE(first && first->size() == 4 + 8);
  EXPECT_EQ(first->substr(4), "primeira");
  const std::string old_id = first->substr(0, 4);
  EXPECT_TRUE(static_cast<unsigned char>(old_id[0]) & 0x80);  // the survey id's high bit

  for (bool through_a_device : {false, true}) {
    SCOPED_TRACE(through_a_device ? "backtrace with a hop" : "survey id alone");
    Result<std::string> answer = Error::New("not run");
    // Joined however the case ends: the survey time bounds the wait.
    std::jthread waiter([&] { answer = s->Send("segunda", true); });
    auto second = peer.ReadFrame();
    ASSERT_TRUE(second && second->size() == 4 + 7);
    const std::string id = second->substr(0, 4);
    EXPECT_NE(id, old_id);
    const std::string backtrace = (through_a_device ? std::string("\0\0\0\5", 4) : "") + id;
    // A reply to the earlier survey, then this one's, then a second reply to this one.
    peer.Write(RawPeer::Frame(old_id + "velha") + RawPeer::Frame(backtrace + "nova") +
               RawPeer::Frame(backtrace + "repetida"));
    waiter.join();
    ASSERT_TRUE(answer.ok()) << answer.error().Text();
    EXPECT_EQ(answer.value(), "nova");
  }
}

TEST_F(IPCTest, APeerThatBreaksTheProtocolIsDroppedAndOthersAreServed) {
  auto s = listen();
  struct Case {
    const char* name;
    uint16_t protocol;
    std::string after_header;
  } cases[] = {
      {"a peer of another protocol (PAIR)", 16, ""},
      {"a peer of the same protocol as the agent", sp::kSurveyor, ""},
      // Only its length is sent: the agent does not wait for a body it would refuse.
      {"a frame above the limit", sp::kRespondent,
       RawPeer::Frame(std::string(kMaxIPCMessage + 64, 'x')).substr(0, 9)},
      {"an unknown frame type", sp::kRespondent, std::string("\x02\0\0\0\0\0\0\0\0", 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = root_.TodayLog().size();
    RawPeer peer(socketFile(), c.protocol);
    if (!c.after_header.empty()) {
      ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 1; }));
      peer.Write(c.after_header);
    }
    EXPECT_TRUE(peer.Dropped());
    EXPECT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 0; }));
    if (c.after_header.empty()) {
      EXPECT_EQ(root_.TodayLog().substr(mark).find("Conexão IPC aceita"), std::string::npos);
    }
  }
  // None of them harmed the channel.
  TestActions actions;
  RunningRespondent tray(actions, socketFile());
  ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 1; }));
  auto answer = s->Send(kPrintScreen, true);
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer.value(), kScreenshot);
}

TEST_F(IPCTest, AReplyCutShortByAClosingPeerIsNeverDelivered) {
  auto s = listen();
  RawPeer quitter(socketFile(), sp::kRespondent);
  ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 1; }));
  Result<std::string> answer = Error::New("not run");
  std::jthread waiter([&] { answer = s->Send(kPrintScreen, true); });
  EXPECT_EQ(quitter.Read(8), kSurveyorHeader);
  auto survey = quitter.ReadFrame();
  ASSERT_TRUE(survey.has_value());
  const std::string id = survey->substr(0, 4);
  const std::string reply = RawPeer::Frame(id + "metade perdida");
  quitter.Write(reply.substr(0, reply.size() - 6));
  quitter.Close();
  ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 0; }));

  // Another peer answers the same survey whole: that is the reply the waiter gets.
  RawPeer other(socketFile(), sp::kRespondent);
  ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 1; }));
  other.Write(RawPeer::Frame(id + "inteira"));
  waiter.join();
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer.value(), "inteira");
}

// The protocol's other implementation, NNG, in both roles.
TEST_F(IPCTest, NngRespondentsAnswerTheAgentsSurveys) {
  auto s = listen();
  nng_socket r{};
  ASSERT_EQ(nng_respondent0_open(&r), 0);
  ASSERT_EQ(nng_socket_set_ms(r, NNG_OPT_RECVTIMEO, 5000), 0);
  ASSERT_EQ(nng_socket_set_size(r, NNG_OPT_RECVMAXSZ, 0), 0);
  ASSERT_EQ(nng_dial(r, IPCAddress(socketFile()).c_str(), nullptr, 0), 0);
  const std::string large(kMaxIPCMessage - 100, 'L');
  std::thread responder([&] {
    for (int i = 0; i < 2; ++i) {
      nng_msg* msg = nullptr;
      if (nng_recvmsg(r, &msg, 0) != 0) return;
      const std::string body(static_cast<char*>(nng_msg_body(msg)), nng_msg_len(msg));
      nng_msg_clear(msg);
      const std::string reply = body == "grande" ? large : "nng: " + body;
      nng_msg_append(msg, reply.data(), reply.size());
      if (nng_sendmsg(r, msg, 0) != 0) nng_msg_free(msg);
    }
  });
  ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 1; }));
  auto answer = s->Send(kPrintScreen, true);
  EXPECT_EQ(answer.ok() ? answer.value() : answer.error().Text(),
            std::string("nng: ") + kPrintScreen);
  answer = s->Send("grande", true);
  EXPECT_TRUE(answer.ok() && answer.value() == large);
  responder.join();
  nng_close(r);
  EXPECT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 0; }));
}

TEST_F(IPCTest, TheTrayAnswersAnNngSurveyorAndDropsAListenerOfAnotherProtocol) {
  const std::string path = GetPaths().RunDir + "/nng.sock";
  nng_socket sv{};
  ASSERT_EQ(nng_surveyor0_open(&sv), 0);
  ASSERT_EQ(nng_socket_set_ms(sv, NNG_OPT_SURVEYOR_SURVEYTIME, 500), 0);
  ASSERT_EQ(nng_listen(sv, IPCAddress(path).c_str(), nullptr, 0), 0);
  TestActions actions;
  {
    RunningRespondent tray(actions, path, {.firstDialRetry = 100ms});
    std::string reply;
    // Surveys sent before the tray is connected get no reply: ask until one does (bounded).
    for (int i = 0; i < 20 && reply.empty(); ++i) {
      if (nng_send(sv, const_cast<char*>(kPrintScreen), std::strlen(kPrintScreen), 0) != 0) break;
      char* buf = nullptr;
      size_t len = 0;
      if (nng_recv(sv, &buf, &len, NNG_FLAG_ALLOC) == 0) {
        reply.assign(buf, len);
        nng_free(buf, len);
      }
    }
    EXPECT_EQ(reply, kScreenshot);
    const std::string tooltip = R"({"action":"show_tooltip","_title":"T","_text":"nng"})";
    ASSERT_EQ(nng_send(sv, const_cast<char*>(tooltip.data()), tooltip.size(), 0), 0);
    EXPECT_TRUE(testing::Eventually([&] { return !actions.Tooltips().empty(); }));
  }
  nng_close(sv);

  // A listener that announces another protocol (PAIR) and sends a well-formed survey anyway:
  // the tray drops the connection without reading the survey.
  const std::string pair_path = GetPaths().RunDir + "/pair.sock";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", pair_path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  const size_t prints = actions.Prints();
  RunningRespondent tray(actions, pair_path, {.firstDialRetry = 100ms});
  pollfd pfd{.fd = listener.get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(conn.get(), 0);
  const auto pair_header = sp::ConnectionHeader(16);
  const std::string survey = std::string(pair_header.data(), pair_header.size()) +
                             RawPeer::Frame(std::string("\x80\0\0\1", 4) + kPrintScreen);
  ASSERT_EQ(::send(conn.get(), survey.data(), survey.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(survey.size()));
  // The tray's header comes first, then the end of the connection.
  std::string got;
  char buf[256];
  for (int i = 0; i < 50; ++i) {
    pfd = {.fd = conn.get(), .events = POLLIN, .revents = 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, std::string("\0SP\0\0\x63\0\0", 8));
  EXPECT_EQ(::recv(conn.get(), buf, sizeof buf, MSG_DONTWAIT), 0);  // closed by the tray
  EXPECT_EQ(actions.Prints(), prints);
}

// Counted by name: the listener and every peer share one thread, whatever the number of trays
// (and nothing in it is sized by the number of processors).
TEST_F(IPCTest, TheAgentsSideRunsOnOneThreadWhateverTheNumberOfTrays) {
  auto threadsNamed = [](const std::string& name) {
    size_t n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      auto comm = ReadFile(task.path().string() + "/comm");
      if (comm.ok() && comm.value() == name + "\n") ++n;
    }
    return n;
  };
  ASSERT_EQ(threadsNamed("ombrix-ipc"), 0u);
  auto s = listen();
  EXPECT_EQ(threadsNamed("ombrix-ipc"), 1u);
  std::vector<std::unique_ptr<TestActions>> actions;
  std::vector<std::unique_ptr<RunningRespondent>> trays;
  for (int i = 0; i < 3; ++i) {
    actions.push_back(std::make_unique<TestActions>());
    trays.push_back(std::make_unique<RunningRespondent>(*actions.back(), socketFile()));
  }
  ASSERT_TRUE(testing::Eventually([&] { return s->ConnectedPeers() == 3; }));
  EXPECT_EQ(threadsNamed("ombrix-ipc"), 1u);
  s->Close();
  EXPECT_EQ(threadsNamed("ombrix-ipc"), 0u);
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
