#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "test_root.h"

namespace ombrix {
namespace {

TEST(Log, ThresholdRule) {
  struct Case {
    const char* conf;
    int want;
  } cases[] = {{R"({"log_level": 4})", 4},
               {R"({"log_level": 6.7})", 6},
               {R"({"log_level": 1})", 1},
               {R"({"log_level": 0})", 4},
               {R"({"log_level": 7})", 4},
               {R"({"log_level": "6"})", 4},
               {R"({})", 4},
               {R"({"log_level": -1.5})", 4}};
  for (const auto& c : cases) EXPECT_EQ(LogLevelFromConfig(Json::parse(c.conf)), c.want) << c.conf;
}

TEST(Log, TextCompositions) {
  HttpResponse r500{.StatusCode = 500,
                    .Status = "500 Internal Server Error",
                    .Proto = "HTTP/1.1",
                    .Body = "boom"};
  struct Case {
    LogEntry e;
    bool http;
    std::string want;
  } cases[] = {
      {{.Level = kError, .Error = Error::New("falhou"), .Msg = "Erro: "}, false, "Erro:  falhou"},
      {{.Level = kDebug, .Error = Error::New("e"), .Msg = "m", .DebugData = "d"}, false, "m d"},
      {{.Level = kInfo, .Error = Error::New("e"), .Msg = "m", .DebugData = "d"}, false, "m e"},
      {{.Level = kInfo, .Msg = "100% feito"}, false, "100% feito"},
      {{.Level = kError, .Msg = "Falha", .HTTPResponse = r500},
       true,
       "Falha: 500 Internal Server Error - boom"},
      {{.Level = kWarning, .Msg = "Falha", .HTTPResponse = r500},
       true,
       "Falha 500 Internal Server Error"},
      {{.Level = kWarning, .Msg = "Sem resposta"}, true, "Sem resposta"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.http ? HTTPText(c.e) : PlainText(c.e), c.want);
  const std::string debug =
      HTTPText({.Level = kDebug, .Msg = "m", .DebugData = "d", .HTTPResponse = r500});
  EXPECT_EQ(debug.rfind("m ", 0), 0u);
  EXPECT_NE(debug.find("500 Internal Server Error"), std::string::npos);
  EXPECT_EQ(debug.substr(debug.size() - 2), " d");
}

TEST(Log, FileNameAndLineLayout) {
  testing::TestRoot root(R"({"log_level": 5})");
  EXPECT_EQ(LogFileName("/opt/ombrix/logs/", "ombrix-agent",
                        [] {
                          tm t{};
                          t.tm_year = 123;
                          t.tm_mon = 10;
                          t.tm_mday = 6;
                          t.tm_hour = 12;
                          t.tm_isdst = -1;
                          return mktime(&t);
                        }()),
            "/opt/ombrix/logs//ombrix-agent-20231106.log");
  LogEntry{.Level = kNotice, .Msg = "olá"}.New();
  LogEntry{.Level = 9, .Msg = "nível desconhecido"}.New();
  LogEntry{.Level = kDebug, .Msg = "acima do limite"}.New();
  const std::string log = root.TodayLog();
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          "(^|\n)\x1b\\[32m\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d - NOTICE - olá\x1b\\[0m\n")))
      << log;
  EXPECT_NE(log.find(" - INFO - nível desconhecido\x1b[0m\n"), std::string::npos);
  EXPECT_EQ(log.find("acima do limite"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(
      ::stat((GetPaths().LogDir + LogFileName("", "ombrix-agent", std::time(nullptr)).substr(1))
                 .c_str(),
             &st),
      0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Log, EchoIgnoresTheThreshold) {
  testing::TestRoot root(R"({"log_level": 4})");
  ::testing::internal::CaptureStdout();
  LogEntry{.Level = kDebug, .Msg = "só na tela", .STDOut = true}.New();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "só na tela\n");
  EXPECT_EQ(root.TodayLog().find("só na tela"), std::string::npos);
}

TEST(Log, HasErrorPrint) {
  testing::TestRoot root(R"({"log_level": 6})");
  HttpResponse ok{.StatusCode = 200, .Status = "200 OK"};
  HttpResponse bad{.StatusCode = 500, .Status = "500 Internal Server Error", .Body = "corpo"};
  EXPECT_FALSE((LogEntry{.Level = kError, .Msg = "nada"}.HasErrorPrint()));
  EXPECT_FALSE((LogEntry{.Level = kError, .Msg = "ok", .HTTPResponse = ok}.HasErrorPrint()));
  EXPECT_TRUE((LogEntry{.Level = kError, .Msg = "ruim", .HTTPResponse = bad}.HasErrorPrint()));
  EXPECT_TRUE(
      (LogEntry{.Level = kWarning, .Error = Error::New("x"), .Msg = "erro: "}.HasErrorPrint()));
  const std::string log = root.TodayLog();
  EXPECT_EQ(log.find("nada"), std::string::npos);
  EXPECT_EQ(log.find(" - ok"), std::string::npos);
  EXPECT_NE(log.find("ERROR - ruim: 500 Internal Server Error - corpo"), std::string::npos);
  EXPECT_NE(log.find("WARNING - erro:  x"), std::string::npos);
}

TEST(Log, CriticalEndsTheProcess) {
  testing::TestRoot root;
  EXPECT_EXIT((LogEntry{.Level = kCritical, .Msg = "fim"}.New()), ::testing::ExitedWithCode(1), "");
  EXPECT_NE(root.TodayLog().find(" - CRITICAL - fim"), std::string::npos);
}

TEST(Log, FatalWritesACriticalEntryAndEndsTheProcess) {
  testing::TestRoot root;
  // Whatever level the entry names, Fatal writes it as CRITICAL and ends with status 1.
  EXPECT_EXIT(Fatal({.Level = kDebug, .Error = Error::New("sem disco"), .Msg = "Falha: "}),
              ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(Fatal({.Msg = "na tela", .STDOut = true}), ::testing::ExitedWithCode(1), "");
  const std::string log = root.TodayLog();
  EXPECT_NE(log.find(" - CRITICAL - Falha:  sem disco\x1b[0m\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" - CRITICAL - na tela\x1b[0m\n"), std::string::npos) << log;
}

TEST(Log, OneLineHelpersWriteTheirLevelAndError) {
  testing::TestRoot root(R"({"log_level": 6})");
  LogError("Erro ao ler: ", Error::New("sem acesso"));
  LogError("Erro sem causa");
  LogWarning("Aviso: ", Error::New("lento"));
  LogWarning("Só aviso");
  LogNotice("Aviso geral");
  LogInfo("Informação");
  LogDebug("Detalhe");
  const std::string log = root.TodayLog();
  for (const char* want :
       {" - ERROR - Erro ao ler:  sem acesso\x1b", " - ERROR - Erro sem causa\x1b",
        " - WARNING - Aviso:  lento\x1b", " - WARNING - Só aviso\x1b",
        " - NOTICE - Aviso geral\x1b", " - INFO - Informação\x1b", " - DEBUG - Detalhe\x1b"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
}

TEST(Log, AnEntryKeepsItsResponseAfterTheRequestIsGone) {
  LogEntry failed{.Level = kError, .Msg = "Falha"};
  {
    Result<HttpResponse> request(
        HttpResponse{.StatusCode = 502, .Status = "502 Bad Gateway", .Body = "longe"});
    failed.HTTPResponse = ResponseOf(request);
  }
  EXPECT_EQ(HTTPText(failed), "Falha: 502 Bad Gateway - longe");
  EXPECT_FALSE(ResponseOf(Result<HttpResponse>(Error::New("recusado"))).has_value());
}

// Whatever a local user plants under today's name in the shared logs folder, the program goes
// on with a fresh file of its own and the planted entry and anything it points to stay as they
// were. Each case runs in a child process with an alarm, so a blocking open fails the case
// instead of hanging the run.
TEST(Log, PlantedEntriesAreMovedAsideAndTheProgramGoesOn) {
  enum Kind { kFolder, kFifo, kSymlink, kOtherUsersFile, kHardLink };
  const struct Case {
    const char* name;
    Kind kind;
  } cases[] = {
      {"folder", kFolder},
      {"FIFO", kFifo},
      {"symbolic link", kSymlink},
      {"another user's file", kOtherUsersFile},
      {"hard link to a file of the superuser", kHardLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestRoot root;
    const std::string today =
        GetPaths().LogDir + LogFileName("", "ombrix-agent", std::time(nullptr)).substr(1);
    ASSERT_EQ(::unlink(today.c_str()), 0);
    const std::string victim = root.Path("victim");
    std::ofstream(victim) << "keep";
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    switch (c.kind) {
      case kFolder:
        ASSERT_EQ(::mkdir(today.c_str(), 0777), 0);
        std::ofstream(today + "/inside") << "keep";
        break;
      case kFifo:
        ASSERT_EQ(::mkfifo(today.c_str(), 0666), 0);
        break;
      case kSymlink:
        ASSERT_EQ(::symlink(victim.c_str(), today.c_str()), 0);
        break;
      case kOtherUsersFile:
        std::ofstream(today) << "keep";
        ASSERT_EQ(::chown(today.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(today.c_str(), 0600), 0);
        break;
      case kHardLink:
        ASSERT_EQ(::link(victim.c_str(), today.c_str()), 0);
        break;
    }
    struct stat planted {};
    ASSERT_EQ(::lstat(today.c_str(), &planted), 0);

    const auto child = [] {
      ::alarm(5);
      StartLog();
      LogEntry{.Level = kNotice, .Msg = "segue registrando"}.New();
      Rotate();
      LogEntry{.Level = kNotice, .Msg = "depois da rotação"}.New();
      std::_Exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");

    // A fresh regular file of ours with one link holds the lines.
    struct stat st {};
    ASSERT_EQ(::lstat(today.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_NE(st.st_ino, planted.st_ino);
    const std::string log = root.TodayLog();
    EXPECT_NE(log.find(" - NOTICE - segue registrando"), std::string::npos) << log;
    EXPECT_NE(log.find(" - NOTICE - depois da rotação"), std::string::npos) << log;

    // The planted entry is kept aside unchanged, and so is what it points to.
    bool found_aside = false;
    for (const auto& e : std::filesystem::directory_iterator(GetPaths().LogDir)) {
      struct stat aside {};
      if (::lstat(e.path().c_str(), &aside) != 0 || aside.st_ino != planted.st_ino) continue;
      found_aside = true;
      EXPECT_NE(e.path().extension(), ".log") << e.path();
      EXPECT_EQ(aside.st_mode, planted.st_mode);
      EXPECT_EQ(aside.st_uid, planted.st_uid);
    }
    EXPECT_TRUE(found_aside);
    EXPECT_EQ(root.ReadText("victim"), "keep");
    struct stat v {};
    ASSERT_EQ(::stat(victim.c_str(), &v), 0);
    EXPECT_EQ(v.st_mode & 0777, 0600u);
  }
}

// A log that cannot be opened at all is said on standard error; the program goes on.
TEST(Log, ALogThatCannotBeOpenedIsReportedAndTheProgramGoesOn) {
  testing::TestRoot root;
  std::filesystem::remove_all(GetPaths().LogDir);
  const auto child = [] {
    ::alarm(5);
    StartLog();
    LogEntry{.Level = kError, .Msg = "sem arquivo"}.New();
    Rotate();
    std::fputs("seguiu", stderr);
    std::_Exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              "Não foi possível abrir o arquivo de log: .*seguiu");
}

TEST(Log, RotateRemovesOnlyTheProgramsOwnOldRegularFiles) {
  testing::TestRoot root;
  const time_t old_time = std::time(nullptr) - 8 * 24 * 3600;
  const time_t recent = std::time(nullptr) - 6 * 24 * 3600;
  struct File {
    const char* rel;
    time_t mtime;
    bool removed;
  } files[] = {
      {"logs/ombrix-agent-20231106.log", old_time, true},
      {"logs/sub/ombrix-agent-20231101.log", old_time, true},
      {"logs/ombrix-agent-20231108.log", recent, false},
      {"logs/ombrix-tray-20231106.log", old_time, false},
      {"logs/other.log", old_time, false},
      {"logs/ombrix-agent-20231106.log.gz", old_time, false},
  };
  std::filesystem::create_directories(root.Path("logs/sub"));
  for (const auto& f : files) {
    std::ofstream(root.Path(f.rel)) << "x";
    utimbuf times{f.mtime, f.mtime};
    ::utime(root.Path(f.rel).c_str(), &times);
  }
  // A link with the program's name, pointing outside: neither it nor its target is removed.
  std::ofstream(root.Path("outside.log")) << "x";
  ASSERT_EQ(
      ::symlink(root.Path("outside.log").c_str(), root.Path("logs/ombrix-agent-link.log").c_str()),
      0);
  const timespec old_times[2] = {{old_time, 0}, {old_time, 0}};
  ::utimensat(AT_FDCWD, root.Path("outside.log").c_str(), old_times, 0);
  ::utimensat(AT_FDCWD, root.Path("logs/ombrix-agent-link.log").c_str(), old_times,
              AT_SYMLINK_NOFOLLOW);
  Rotate();
  for (const auto& f : files) {
    EXPECT_EQ(!std::filesystem::exists(root.Path(f.rel)), f.removed) << f.rel;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(root.Path("logs/ombrix-agent-link.log")));
  EXPECT_TRUE(std::filesystem::exists(root.Path("outside.log")));
  const std::string log = root.TodayLog();
  EXPECT_NE(log.find("Apagando arquivos de log com mais de 7 dias"), std::string::npos);
  EXPECT_NE(log.find("Removendo o arquivo de log "), std::string::npos);
}

}  // namespace
}  // namespace ombrix
