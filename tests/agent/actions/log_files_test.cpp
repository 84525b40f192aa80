#include "actions/log_files.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dev_service.h"
#include "json_text.h"
#include "settings.h"
#include "test_root.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

TEST(FormatModificationDate, LocalTimeWithALiteralZ) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "America/Sao_Paulo", 1);
  ::tzset();
  tm at{};
  at.tm_year = 2024 - 1900;
  at.tm_mon = 2;
  at.tm_mday = 5;
  at.tm_hour = 10;
  at.tm_isdst = -1;
  const time_t t = ::mktime(&at);
  const std::pair<long, const char*> cases[] = {
      {0, "2024-03-05T10:00:00Z"},
      {500000000, "2024-03-05T10:00:00.5Z"},
      {123456789, "2024-03-05T10:00:00.123456789Z"},
      {1000, "2024-03-05T10:00:00.000001Z"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(FormatModificationDate(timespec{t, ns}), text);
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

class AgentLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev_.Up());
    root_.WriteConf(
        fmt::format(R"({{"host": "127.0.0.1", "port": {}, "ssl": false, "client_id": 3, "id": 17,
      "uuid": "u-17", "org_id": 4, "token": "t", "log_level": 6}})",
                    dev_.Port()));
  }
  std::string logs(const std::string& rel) const { return root_.Path("logs/" + rel); }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(logs(rel)).parent_path());
    std::ofstream(logs(rel)) << text;
  }
  testing::TestRoot root_;
  testing::DevService dev_{root_.Root()};
};

TEST_F(AgentLogsTest, ListsRegularLogFilesBelowTheFolderInWalkOrder) {
  // The folder holds today's log of this test as well (ombrix-agent-*.log).
  fs::remove_all(root_.Path("logs"));
  write("a.log", "12345");
  write("b.txt", "x");
  write("old/c.log", "abc");
  write("old/deeper/d.log.gz", "x");
  write("z.log/inner.log", "x");  // a folder named *.log is walked, not listed
  fs::create_symlink("/etc/shadow", logs("shadow.log"));
  fs::create_directory_symlink("/etc", logs("etc-link"));
  ASSERT_EQ(::mkfifo(logs("pipe.log").c_str(), 0600), 0);
  std::ofstream(root_.Path("secret")) << "not a log";
  fs::create_hard_link(root_.Path("secret"), logs("hard.log"));

  const auto listed = ReadLogFiles(root_.Path("logs"));
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  const auto& rows = listed.value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "a.log");
  EXPECT_EQ(rows[0].size, 5);
  EXPECT_EQ(rows[1].name, "c.log");
  EXPECT_EQ(rows[1].size, 3);
  EXPECT_EQ(rows[2].name, "inner.log");

  struct stat st {};
  ASSERT_EQ(::stat(logs("a.log").c_str(), &st), 0);
  EXPECT_EQ(EncodeLogFileList({rows[0]}),
            fmt::format(R"([{{"name":"a.log","modification_date":"{}","size":5}}])",
                        FormatModificationDate(st.st_mtim)));
}

// Any desktop user can build a deep tree in the logs folder: the walk must not hold a descriptor
// per level. With only a few descriptors to spare it still reaches the bottom of 200 levels.
TEST_F(AgentLogsTest, ADeepTreeIsWalkedWithAFewDescriptors) {
  fs::remove_all(root_.Path("logs"));
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "d/";
  write(deep + "deep.log", "x");
  write("top.log", "x");
  EXPECT_EXIT(
      {
        int highest = 0;
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
          highest = std::max(highest, std::stoi(e.path().filename().string()));
        }
        rlimit few{};
        ::getrlimit(RLIMIT_NOFILE, &few);
        few.rlim_cur = static_cast<rlim_t>(highest + 8);
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) std::_Exit(2);
        const auto rows = ReadLogFiles(root_.Path("logs"));
        std::_Exit(rows.ok() && rows->size() == 2 && rows.value()[0].name == "deep.log" &&
                           rows.value()[1].name == "top.log"
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AgentLogsTest, AMissingFolderIsLoggedAndListsNothing) {
  EXPECT_FALSE(ReadLogFiles(root_.Path("nothing")).ok());
  EXPECT_EQ(EncodeLogFileList({}), "[]");
}

TEST_F(AgentLogsTest, ListLogFilesListsTheLogsFolder) {
  write("a.log", "x");
  const auto list = ParseJSON(ListLogFiles());
  ASSERT_TRUE(list && list->is_array());
  bool found = false;
  for (const auto& row : *list) found = found || row["name"] == "a.log";
  EXPECT_TRUE(found) << list->dump();
  EXPECT_NE(root_.TodayLog().find("Obtendo a lista de arquivos de log"), std::string::npos);
}

TEST_F(AgentLogsTest, UploadsTheFileAsAForm) {
  write("a.log", "line one\nline two\n");
  DownloadLogFile("../../etc/a.log");
  const Json reqs = dev_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Json& r = reqs[0];
  EXPECT_EQ(r["path"], "//equipment/log_file_download.json");
  ASSERT_TRUE(r["multipart"].get<bool>());
  bool file_seen = false, token_seen = false;
  for (const auto& part : r["parts"]) {
    if (part["name"] == "log_file") {
      file_seen = true;
      EXPECT_EQ(part["filename"], "a.log");
      EXPECT_EQ(part["content"], "line one\nline two\n");
    }
    if (part["name"] == "token") token_seen = part["content"] == "t";
  }
  EXPECT_TRUE(file_seen) << r.dump();
  EXPECT_TRUE(token_seen) << r.dump();
  EXPECT_NE(root_.TodayLog().find("Fazendo download do arquivo de log ../../etc/a.log"),
            std::string::npos);
}

TEST_F(AgentLogsTest, WhatCannotBeSentIsReportedToTheServer) {
  fs::create_symlink("/etc/hostname", logs("link.log"));
  fs::create_directories(logs("dir.log"));
  // A second name of a file outside the folder, as a user could make of one she cannot read.
  write("../secret", "not a log");
  fs::create_hard_link(root_.Path("secret"), logs("hard.log"));
  const std::pair<std::string, std::string> cases[] = {
      {"missing.log",
       fmt::format("open {}/missing.log: No such file or directory", GetPaths().LogDir)},
      {"link.log",
       fmt::format("open {}/link.log: Too many levels of symbolic links", GetPaths().LogDir)},
      {"dir.log", fmt::format("open {}/dir.log: não é um arquivo comum", GetPaths().LogDir)},
      {"hard.log",
       fmt::format("open {}/hard.log: o arquivo tem mais de um nome", GetPaths().LogDir)},
  };
  for (const auto& [name, error] : cases) DownloadLogFile(name);
  const Json reqs = dev_.Requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_FALSE(reqs[i]["multipart"].get<bool>());
    EXPECT_EQ(reqs[i]["json"]["error"], cases[i].second);
    EXPECT_EQ(reqs[i]["json"]["file_name"], cases[i].first);
    EXPECT_NE(root_.TodayLog().find(
                  fmt::format("Ocorreu um erro ao fazer o download do arquivo de log {}: {}",
                              cases[i].first, cases[i].second)),
              std::string::npos);
  }
}

TEST_F(AgentLogsTest, ARefusedUploadIsReportedToo) {
  write("a.log", "x");
  dev_.Script(Json{{"path", "/equipment/log_file_download.json"},
                   {"status", 500},
                   {"body", "nope"},
                   {"times", 1}});
  DownloadLogFile("a.log");
  const Json reqs = dev_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["json"]["file_name"], "a.log");
  EXPECT_NE(reqs[1]["json"]["error"].get<std::string>().find("500"), std::string::npos)
      << reqs[1].dump();
}

}  // namespace
}  // namespace ombrix
