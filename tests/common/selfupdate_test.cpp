#include "selfupdate.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "dev_service.h"
#include "files.h"
#include "test_root.h"
#include "unique_resource.h"

namespace ombrix::update {
namespace {

// The text of a result, or empty on error.
std::string orEmpty(const Result<std::string>& r) {
  return r.ok() ? r.value() : std::string();
}

namespace fs = std::filesystem;
using ombrix::testing::DevService;
using ombrix::testing::TestRoot;

TEST(SelfUpdateTest, VersionsCompareByNumericParts) {
  struct Case {
    const char* offered;
    const char* current;
    bool newer;
  } cases[] = {
      {"2.0.10", "2.0.7", true},
      {"2.0.7", "2.0.10", false},
      {"2.0.8", "2.0.7", true},
      {"2.0.7", "2.0.7", false},
      {"2.1", "2.0.9", true},
      {"2.0.7.1", "2.0.7", true},
      {"2.0.7", "2.0.7.0", false},
      {"10.0.0", "9.9.9", true},
      {"02.0.0", "2.0.0", false},
      {"", "2.0.7", false},
      {"2.0.7-beta", "2.0.7", true},
      {"abc", "abd", false},
      {"99999999999999999999.1", "99999999999999999998.9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VersionNewer(c.offered, c.current), c.newer) << c.offered << " vs " << c.current;
  }
}

TEST(SelfUpdateTest, AddressPieces) {
  EXPECT_EQ(QueryEscape("2.0.7"), "2.0.7");
  EXPECT_EQ(QueryEscape("a b/c?d&e~_-"), "a+b%2Fc%3Fd%26e~_-");
  EXPECT_EQ(QueryEscape("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(ChannelURL("http://h", "ombrix-tray", "true"),
            "http://h/core/main/agent_update/ombrix-tray-legacy");
  EXPECT_EQ(ChannelURL("http://h", "ombrix-agent", "false"),
            "http://h/core/main/agent_update/ombrix-agent");
  EXPECT_EQ(ChannelURL("http://h", "ombrix-agent", ""),
            "http://h/core/main/agent_update/ombrix-agent");
  EXPECT_EQ(TitleCase("ombrix-agent"), "Ombrix-Agent");
  EXPECT_EQ(TitleCase("ombrix_tray x1y"), "Ombrix_tray X1y");
}

TEST(SelfUpdateTest, DecodesTheInformationDocument) {
  auto exact = DecodeInfo(R"({"Version": "2.0.8", "Sha256": "abc=", "Md5Sum": "ff", "other": 1})");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->Version, "2.0.8");
  EXPECT_EQ(exact->Sha256, "abc=");
  EXPECT_EQ(exact->Md5Sum, "ff");
  auto folded = DecodeInfo(R"({"version": "1", "SHA256": "x", "md5sum": "y"})");
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(folded->Version, "1");
  EXPECT_EQ(folded->Sha256, "x");
  EXPECT_EQ(folded->Md5Sum, "y");
  // The exact key wins over a case-folded one.
  auto both = DecodeInfo(R"({"version": "folded", "Version": "exact"})");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->Version, "exact");
  EXPECT_FALSE(DecodeInfo("not json").ok());
  EXPECT_FALSE(DecodeInfo(R"({"Version": 2})").ok());
  EXPECT_FALSE(DecodeInfo("[1]").ok());
}

std::string sha256Base64(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, md, 32);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string gzip(const std::string& data) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string pseudoRandom(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// An installation whose "executable" is a file of known bytes, and a channel on the
// development service that offers version 1.0.1 of it.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev_.Up());
    fs::create_directories(root_.Path("bin"));
    exe_ = root_.Path("bin/ombrix-agent");
    writeFile(exe_, old_);
    ::chmod(exe_.c_str(), 0755);
    fresh_ = old_;
    fresh_.replace(5000, 8, "NEWBUILD");
    fresh_ += pseudoRandom(3000, 9);
    channel_ = dev_.Files() + "/core/main/agent_update/ombrix-agent";
  }

  Target target() const {
    return {.Program = "ombrix-agent", .Version = "1.0.0", .Executable = exe_};
  }

  // Serves the information document, a patch from old to patch_to and the gzip of full.
  void offer(const std::string& version, const std::string& sha, const std::string* patch_to,
             const std::string* full) {
    writeFile(channel_ + "/linux-amd64.json",
              R"({"Version": ")" + version + R"(", "Sha256": ")" + sha + R"(", "Md5Sum": ""})");
    if (patch_to)
      writeFile(channel_ + "/patch/1.0.0/" + version + "/linux-amd64", makePatch(*patch_to));
    if (full) writeFile(channel_ + "/bin/" + version + "/linux-amd64.gz", gzip(*full));
  }

  std::string makePatch(const std::string& to) {
    writeFile(root_.Path("work/old"), old_);
    writeFile(root_.Path("work/new"), to);
    auto r =
        Exec({"bsdiff", root_.Path("work/old"), root_.Path("work/new"), root_.Path("work/patch")});
    EXPECT_TRUE(r.ok() && r->Success());
    return orEmpty(ReadFile(root_.Path("work/patch")));
  }

  std::vector<std::string> requested() const {
    std::vector<std::string> paths;
    for (const auto& r : dev_.Requests()) paths.push_back(r.value("path", ""));
    return paths;
  }

  std::string exeBytes() const { return orEmpty(ReadFile(exe_)); }

  // Nothing but the executable and the update folder's pair lies beside it.
  void expectCleanFolder() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root_.Path("bin")))
      names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"ombrix-agent", ".update-ombrix-agent",
                                            ".update-ombrix-agentcktime"}));
  }

  TestRoot root_;
  DevService dev_{root_.Path("dev")};
  std::string old_ = pseudoRandom(64 * 1024, 7);
  std::string fresh_;
  std::string exe_;
  std::string channel_;
};

TEST_F(ChannelTest, PatchInstallsTheNewBuild) {
  offer("1.0.1", sha256Base64(fresh_), &fresh_, &fresh_);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Check(target(), dev_.Url()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(exeBytes() == fresh_);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  expectCleanFolder();
  EXPECT_EQ(requested(),
            (std::vector<std::string>{
                "/core/main/agent_update/ombrix-agent/linux-amd64.json",
                "/core/main/agent_update/ombrix-agent/patch/1.0.0/1.0.1/linux-amd64"}));
  struct stat dir {};
  ASSERT_EQ(::stat(root_.Path("bin/.update-ombrix-agent").c_str(), &dir), 0);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  EXPECT_EQ(dir.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::is_empty(root_.Path("bin/.update-ombrix-agent")));

  // The next due check: RFC 3339 in local time, 24 to 48 hours ahead.
  const std::string cktime = root_.ReadText("bin/.update-ombrix-agentcktime");
  struct tm tm {};
  const char* rest = strptime(cktime.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  ASSERT_NE(rest, nullptr) << cktime;
  tm.tm_isdst = -1;
  const long ahead = static_cast<long>(std::mktime(&tm) - std::time(nullptr));
  EXPECT_GE(ahead, 24 * 3600 - 5);
  EXPECT_LT(ahead, 48 * 3600);
  const std::string zone = rest;
  EXPECT_TRUE(zone == "Z" ||
              (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':'))
      << zone;
  EXPECT_NE(root_.TodayLog().find("Versão atual: 1.0.0 - Versão no servidor: 1.0.1"),
            std::string::npos);
}

TEST_F(ChannelTest, FallsBackToTheFullExecutableOrFails) {
  const std::string other = pseudoRandom(70000, 11);
  struct Case {
    const char* name;
    std::string sha;           // of the offered build
    const std::string* patch;  // what the patch builds; none: no patch served
    const std::string* full;   // what the full executable holds; none: not served
    bool installed;
    std::string stderr_text;
    std::string log_text;
  } cases[] = {
      {"patch builds the wrong file", sha256Base64(fresh_), &other, &fresh_, true,
       "update: hash mismatch from patched binary", ""},
      {"no patch", sha256Base64(fresh_), nullptr, &fresh_, true,
       "update: patching binary, bad http status from " + dev_.Url() +
           "/core/main/agent_update/ombrix-agent/patch/1.0.0/1.0.1/linux-amd64: 404 Not Found",
       ""},
      {"full executable with the wrong digest", sha256Base64(fresh_), &other, &other, false,
       "update: hash mismatch from full binary",
       "Ocorreu um erro ao buscar as atualizações:  new file hash mismatch after patch"},
      {"nothing to fetch", sha256Base64(fresh_), nullptr, nullptr, false,
       "update: fetching full binary, bad http status from",
       "Ocorreu um erro ao buscar as atualizações:  bad http status from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dev_.Files() + "/core");
    writeFile(exe_, old_);
    offer("1.0.1", c.sha, c.patch, c.full);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Check(target(), dev_.Url()), c.installed);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.stderr_text), std::string::npos) << err;
    // Each line carries the local date and time first.
    EXPECT_TRUE(err.size() > 20 && err[4] == '/' && err[7] == '/' && err[13] == ':') << err;
    EXPECT_TRUE(exeBytes() == (c.installed ? fresh_ : old_));
    if (!c.log_text.empty()) {
      EXPECT_NE(root_.TodayLog().find(c.log_text), std::string::npos);
    }
    expectCleanFolder();
  }
}

TEST_F(ChannelTest, DigestOfTheWrongLengthFails) {
  // Valid Base64 of 16 bytes: an MD5-sized digest where SHA-256 belongs.
  offer("1.0.1", "AAAAAAAAAAAAAAAAAAAAAA==", &fresh_, &fresh_);
  EXPECT_FALSE(Check(target(), dev_.Url()));
  EXPECT_NE(
      root_.TodayLog().find("Ocorreu um erro ao buscar as atualizações:  bad cmd hash in info"),
      std::string::npos);
  EXPECT_TRUE(exeBytes() == old_);
  EXPECT_EQ(requested().size(), 1u);
}

TEST_F(ChannelTest, MalformedDigestsFail) {
  const std::string good = sha256Base64(fresh_);
  const std::pair<std::string, std::string> cases[] = {
      {" " + good.substr(1), "dados base64 inválidos no byte 0 da entrada"},
      {good.substr(0, 40) + "=" + good.substr(41), "dados base64 inválidos no byte 40 da entrada"},
      {good.substr(1), "dados base64 inválidos: tamanho incorreto"},
      {std::string(good.size(), '='), "dados base64 inválidos: preenchimento incorreto"},
  };
  for (const auto& [digest, why] : cases) {
    offer("1.0.1", digest, &fresh_, &fresh_);
    EXPECT_FALSE(Check(target(), dev_.Url())) << digest;
    EXPECT_NE(root_.TodayLog().find("Ocorreu um erro ao buscar as atualizações:  " + why),
              std::string::npos)
        << digest;
    EXPECT_TRUE(exeBytes() == old_) << digest;
  }
}

TEST_F(ChannelTest, SameVersionChangesNothing) {
  offer("1.0.0", sha256Base64(fresh_), &fresh_, &fresh_);
  EXPECT_FALSE(Check(target(), dev_.Url()));
  EXPECT_TRUE(exeBytes() == old_);
  EXPECT_EQ(requested(),
            (std::vector<std::string>{"/core/main/agent_update/ombrix-agent/linux-amd64.json"}));
  expectCleanFolder();
}

TEST_F(ChannelTest, OlderOfferIsInstalledButNotRestartedInto) {
  Target t = target();
  t.Version = "1.0.10";
  writeFile(channel_ + "/linux-amd64.json",
            R"({"Version": "1.0.9", "Sha256": ")" + sha256Base64(fresh_) + R"("})");
  writeFile(channel_ + "/bin/1.0.9/linux-amd64.gz", gzip(fresh_));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Check(t, dev_.Url()));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(exeBytes() == fresh_);
}

TEST_F(ChannelTest, DevelopmentBetaAndDevVersionNeverContactTheServer) {
  offer("1.0.1", sha256Base64(fresh_), &fresh_, &fresh_);
  Target dev = target();
  dev.Dev = true;
  Target beta = target();
  beta.Beta = true;
  Target unversioned = target();
  unversioned.Version = "dev";
  EXPECT_FALSE(Check(dev, dev_.Url()));
  EXPECT_FALSE(Check(beta, dev_.Url()));
  EXPECT_FALSE(fs::exists(root_.Path("bin/.update-ombrix-agent")));
  EXPECT_FALSE(Check(unversioned, dev_.Url()));
  EXPECT_TRUE(fs::is_directory(root_.Path("bin/.update-ombrix-agent")));
  EXPECT_FALSE(fs::exists(root_.Path("bin/.update-ombrix-agentcktime")));
  EXPECT_TRUE(requested().empty());
  EXPECT_TRUE(exeBytes() == old_);
  const std::string log = root_.TodayLog();
  EXPECT_NE(log.find("Agente em versão de desenvolvimento. Não será atualizado."),
            std::string::npos);
  EXPECT_NE(log.find("Agente em versão beta. Não será atualizado."), std::string::npos);
}

// A folder that takes no more files (a full disk): each write of the update fails with its
// error logged, the running build stays whole on the path and nothing is left beside it.
TEST_F(ChannelTest, WritesThatDoNotFitLeaveTheRunningBuild) {
  offer("1.0.1", sha256Base64(fresh_), nullptr, &fresh_);
  // The new build does not fit: a file size limit below its size plays the full disk (the
  // kernel fails a write past it with EFBIG). Run in a child so the limit stays there.
  const auto child = [&] {
    ::alarm(20);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit r{};
    ::getrlimit(RLIMIT_FSIZE, &r);
    const rlim_t unlimited = r.rlim_cur;
    r.rlim_cur = 40 * 1024;
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) std::_Exit(3);
    const bool restart = Check(target(), dev_.Url());
    // The death test's own output goes to a file: room again before it is written.
    r.rlim_cur = unlimited;
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) std::_Exit(4);
    std::_Exit(restart ? 5 : 0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(exeBytes() == old_);
  EXPECT_FALSE(fs::exists(root_.Path("bin/.ombrix-agent.new")));
  expectCleanFolder();
  EXPECT_NE(root_.TodayLog().find("Ocorreu um erro ao buscar as atualizações:  write " +
                                  root_.Path("bin/.ombrix-agent.new") + ": File too large"),
            std::string::npos)
      << root_.TodayLog();

  // The check-time file cannot be written: no update is tried, and the reason is logged. (A
  // folder in its place makes the rename fail, as a full disk makes the write fail.)
  const auto asked = requested().size();
  fs::remove(root_.Path("bin/.update-ombrix-agentcktime"));
  fs::create_directories(root_.Path("bin/.update-ombrix-agentcktime"));
  EXPECT_FALSE(Check(target(), dev_.Url()));
  EXPECT_EQ(requested().size(), asked);
  EXPECT_TRUE(exeBytes() == old_);
  EXPECT_NE(root_.TodayLog().find("Ocorreu um erro ao buscar as atualizações:  rename " +
                                  root_.Path("bin/.update-ombrix-agentcktime")),
            std::string::npos)
      << root_.TodayLog();
}

TEST_F(ChannelTest, OverlappingRunsInstallOneGoodBinary) {
  offer("1.0.1", sha256Base64(fresh_), &fresh_, &fresh_);
  // The first run waits on the document while the second starts.
  dev_.Script({{"path", "/core/main/agent_update/ombrix-agent/linux-amd64.json"},
               {"delay_ms", 700},
               {"times", 1}});
  bool first = false;
  bool second = false;
  std::thread a([&] { first = Check(target(), dev_.Url()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread b([&] { second = Check(target(), dev_.Url()); });
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(exeBytes() == fresh_);
  expectCleanFolder();
  EXPECT_NE(root_.TodayLog().find("Atualização já em andamento"), std::string::npos);
}

TEST_F(ChannelTest, TrayOutsideItsFolderKeepsTheUpdateFolderInTray) {
  const std::string tray = root_.Path("bin/ombrix-tray");
  writeFile(tray, old_);
  fs::create_directories(root_.Path("bin/tray"));
  offer("1.0.0", sha256Base64(fresh_), nullptr, nullptr);
  fs::rename(dev_.Files() + "/core/main/agent_update/ombrix-agent",
             dev_.Files() + "/core/main/agent_update/ombrix-tray-legacy");
  EXPECT_FALSE(
      Check({.Program = "ombrix-tray", .Version = "1.0.0", .Executable = tray, .Legacy = "true"},
            dev_.Url()));
  EXPECT_TRUE(fs::is_directory(root_.Path("bin/tray/.update-ombrix-tray")));
  EXPECT_TRUE(fs::exists(root_.Path("bin/tray/.update-ombrix-traycktime")));
  EXPECT_EQ(
      requested(),
      (std::vector<std::string>{"/core/main/agent_update/ombrix-tray-legacy/linux-amd64.json"}));
}

TEST_F(ChannelTest, GetInfoReadsTheNamedChannel) {
  root_.WriteConf(R"({"host": "127.0.0.1", "port": )" + std::to_string(dev_.Port()) +
                  R"(, "ssl": false})");
  writeFile(dev_.Files() + "/core/main/agent_update/omconfirm/linux-amd64.json",
            R"({"Version": "3", "Sha256": "s", "Md5Sum": "0123abcd"})");
  auto info = GetInfo("omconfirm");
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->Version, "3");
  EXPECT_EQ(info->Md5Sum, "0123abcd");
  // The status is not looked at: only a body that is not JSON fails.
  writeFile(dev_.Files() + "/core/main/agent_update/broken/linux-amd64.json", "<html>");
  EXPECT_FALSE(GetInfo("broken").ok());
}

// A crash may come at any step of a swap: the executable's name must never leave the folder,
// and whoever starts the program at any moment finds a complete, runnable build.
TEST(SelfUpdateSwapTest, ThePathAlwaysNamesARunnableProgram) {
  TestRoot root;
  const std::string exe = root.Path("bin/ombrix-agent");
  const std::string builds[] = {"#!/bin/sh\nexit 0\n# build A\n", "#!/bin/sh\nexit 0\n# build B\n"};
  writeFile(exe, builds[0]);
  ::chmod(exe.c_str(), 0755);
  UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), root.Path("bin").c_str(),
                                IN_MOVED_FROM | IN_DELETE | IN_MOVED_TO),
            0);

  // Started over and over while the swaps run, as a service manager would after a crash.
  std::atomic<bool> swapping = true;
  int runs = 0, failed_runs = 0;
  std::thread starter([&] {
    while (swapping) {
      auto r = Exec({exe});
      // A start that overlaps the write of the next build can hold that file open for writing
      // in its own child for a moment; that is this test's doing, not a missing program.
      if (!r.ok() && r.error().Text().find("Text file busy") != std::string::npos) continue;
      ++runs;
      if (!r.ok() || !r->Success()) ++failed_runs;
    }
  });

  int moved_away = 0;  // events that took the name out of the folder
  int replaced = 0;    // renames onto the name
  auto readEvents = [&] {
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    while ((n = ::read(watch.get(), buf, sizeof buf)) > 0) {
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0 && std::string(ev->name) == "ombrix-agent") {
          if (ev->mask & (IN_MOVED_FROM | IN_DELETE)) ++moved_away;
          if (ev->mask & IN_MOVED_TO) ++replaced;
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  };
  constexpr int kSwaps = 60;
  for (int i = 1; i <= kSwaps; ++i) {
    const std::string& next = builds[i % 2];
    ASSERT_TRUE(SwapExecutable(exe, next).ok()) << i;
    EXPECT_TRUE(orEmpty(ReadFile(exe)) == next) << i;
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    readEvents();
  }
  swapping = false;
  starter.join();
  readEvents();
  EXPECT_EQ(moved_away, 0);
  EXPECT_EQ(replaced, kSwaps);
  EXPECT_GT(runs, 0);
  EXPECT_EQ(failed_runs, 0);
  // The kept previous build is gone once the new one has landed.
  EXPECT_FALSE(fs::exists(root.Path("bin/.ombrix-agent.old")));
  EXPECT_FALSE(fs::exists(root.Path("bin/.ombrix-agent.new")));
}

}  // namespace
}  // namespace ombrix::update
