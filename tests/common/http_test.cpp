#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "dev_service.h"
#include "http_client.h"
#include "server.h"
#include "test_root.h"

namespace ombrix {
namespace {

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dev_.Up());
    root_.WriteConf(fmt::format(R"({{"host": "127.0.0.1,other.example", "port": {}, "ssl": false,
      "client_id": 3, "id": 17, "uuid": "u-17", "org_id": 4, "token": "conf-token", "log_level": 6}})",
                                dev_.Port()));
  }
  testing::TestRoot root_;
  testing::DevService dev_{root_.Root()};
};

TEST_F(Http, PublishMergesTheAuthenticationFieldsOverTheCallers) {
  ASSERT_TRUE(Publish("/equipment/script_action_update.json",
                      Json{{"token", "caller"}, {"status", "ok"}, {"log", "<a & b>"}})
                  .ok());
  const Json reqs = dev_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Json& r = reqs[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "//equipment/script_action_update.json");
  EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(r["body"], fmt::format(R"({{"client_id":3,"equipment_id":17,"equipment_uuid":"u-17",)"
                                   R"("log":"\u003ca \u0026 b\u003e","name":"{}","org_id":4,)"
                                   R"("status":"ok","token":"conf-token"}})",
                                   HostName()));
}

TEST_F(Http, StatusOtherThan200IsAnError) {
  dev_.Script(
      {{"path", "/equipment/script_action_update.json"}, {"status", 500}, {"body", "quebrou"}});
  Error err = Publish("/equipment/script_action_update.json", Json::object());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "500 Internal Server Error");
  dev_.Script(
      {{"path", "/equipment/log_file_download.json"}, {"status", 404}, {"body", "sem rota"}});
  const std::string file = root_.Path("a.log");
  std::ofstream(file) << "linha";
  err = PublishFiles("/equipment/log_file_download.json", {{"file", file}}, Json::object());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "404 Not Found - sem rota");
}

TEST_F(Http, PublishFilesSendsOneMultipartFormWhereTheCallersFieldsWin) {
  const std::string file = root_.Path("ombrix-agent-20231106.log");
  std::ofstream(file) << "conteúdo\n";
  ASSERT_TRUE(PublishFiles("/equipment/log_file_download.json", {{"file", file}},
                           Json{{"name", "caller-name"}, {"log_id", 12}, {"ok", true}})
                  .ok());
  const Json reqs = dev_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Json& r = reqs[0];
  EXPECT_EQ(r["path"], "//equipment/log_file_download.json");
  EXPECT_EQ(
      r["headers"]["Content-Type"].get<std::string>().rfind("multipart/form-data; boundary=", 0),
      0u);
  std::map<std::string, Json> parts;
  for (const auto& p : r["parts"]) parts[p["name"].get<std::string>()] = p;
  ASSERT_TRUE(parts.count("file"));
  EXPECT_EQ(parts["file"]["filename"], "ombrix-agent-20231106.log");
  EXPECT_EQ(parts["file"]["content_type"], "application/octet-stream");
  EXPECT_EQ(parts["file"]["content"], "conteúdo\n");
  EXPECT_EQ(parts["name"]["content"], "caller-name");
  EXPECT_EQ(parts["log_id"]["content"], "12");
  EXPECT_EQ(parts["ok"]["content"], "true");
  EXPECT_EQ(parts["token"]["content"], "conf-token");
  EXPECT_EQ(parts["equipment_id"]["content"], "17");
  // A missing file is reported before anything is sent.
  EXPECT_FALSE(PublishFiles("/equipment/log_file_download.json", {{"file", root_.Path("missing")}},
                            Json::object())
                   .ok());
  EXPECT_EQ(dev_.Requests().size(), 1u);
}

TEST_F(Http, DownloadFile) {
  std::ofstream(dev_.Files() + "/tool.bin") << "payload";
  std::ofstream empty(dev_.Files() + "/empty.bin");  // created empty
  empty.close();
  const std::string dest = root_.Path("dest.bin");
  ASSERT_TRUE(DownloadFile(dev_.Url() + "/tool.bin", dest).ok());
  EXPECT_EQ(root_.ReadText("dest.bin"), "payload");

  struct Case {
    std::string path;
    std::string want;
  } failures[] = {{"/empty.bin", "servidor retornou uma resposta vazia"},
                  {"/missing.bin", "404 Not Found"}};
  for (const auto& c : failures) {
    Error err = DownloadFile(dev_.Url() + c.path, dest);
    ASSERT_FALSE(err.ok()) << c.path;
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(root_.ReadText("dest.bin"), "payload") << "destination untouched";
  }
  EXPECT_EQ(
      DownloadFile(dev_.Url() + "/empty.bin", dest, "Servidor retornou uma resposta vazia").Text(),
      "Servidor retornou uma resposta vazia");
  EXPECT_FALSE(DownloadFile("http://127.0.0.1:1/x", dest).ok());  // nobody listens
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(root_.Root())) {
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  }
}

long peakRssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(Http, LargeDownloadKeepsMemoryFlat) {
  const std::string big = dev_.Files() + "/big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 200; ++i) out << chunk;
  }
  const long before = peakRssKb();
  ASSERT_TRUE(DownloadFile(dev_.Url() + "/big.bin", root_.Path("big.bin")).ok());
  const long after = peakRssKb();
  EXPECT_EQ(std::filesystem::file_size(root_.Path("big.bin")), 200u << 20);
  EXPECT_LT(after - before, 32 * 1024) << "peak memory grew by " << (after - before) << " KiB";
}

// The sockets of a request are close-on-exec from their start: a program started meanwhile
// (as a desktop user, say) never holds one.
TEST_F(Http, SocketsAreCloseOnExec) {
  dev_.Script({{"path", "/slow.txt"}, {"status", 200}, {"body", "ok"}, {"delay_ms", 1500}});
  std::thread request([this] { EXPECT_TRUE(http::Get(dev_.Url() + "/slow.txt").ok()); });
  // The request's socket, found by its peer, and the flags the kernel keeps for it.
  const auto socketFlags = [this]() -> std::optional<long> {
    const std::string peer = fmt::format(":{:04X} ", dev_.Port());
    std::set<std::string> inodes;
    std::ifstream tcp("/proc/net/tcp");
    for (std::string line; std::getline(tcp, line);) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode;
      if ((remote + " ").find(peer) != std::string::npos && state == "01") inodes.insert(inode);
    }
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      if (ec || !target.starts_with("socket:[")) continue;
      if (!inodes.count(target.substr(8, target.size() - 9))) continue;
      std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
      for (std::string line; std::getline(info, line);) {
        if (line.starts_with("flags:")) return std::stol(line.substr(6), nullptr, 8);
      }
    }
    return std::nullopt;
  };
  std::optional<long> flags;
  for (int i = 0; i < 100 && !flags; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flags = socketFlags();
  }
  request.join();
  ASSERT_TRUE(flags.has_value()) << "the request's socket was not found";
  EXPECT_NE(*flags & O_CLOEXEC, 0) << std::oct << *flags;
}

// Makes an authority and a server certificate for 127.0.0.1 and localhost in d.
void makeCertificates(const std::string& d) {
  const std::string script = fmt::format(R"(set -e
cd {0}
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=ombrix-test-ca 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile ext 2>/dev/null
)",
                                         d);
  auto made = Exec({"sh", "-c", script});
  ASSERT_TRUE(made.ok() && made->Success()) << (made.ok() ? made->err : made.error().Text());
}

// A server whose certificate comes from an authority the client does not know is refused; with
// that authority in SSL_CERT_FILE it is accepted, host name checked.
TEST(HttpTls, TrustedAuthorityOnly) {
  testing::TestRoot root;
  const std::string& d = root.Root();
  makeCertificates(d);
  testing::DevService dev(d, {"--tls-cert", d + "/server.crt", "--tls-key", d + "/server.key"});
  ASSERT_TRUE(dev.Up());
  std::ofstream(dev.Files() + "/f.txt") << "tls";

  Error refused = DownloadFile(dev.Url() + "/f.txt", d + "/f.txt");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.Text().find("certificate"), std::string::npos) << refused.Text();

  ::setenv("SSL_CERT_FILE", (d + "/ca.crt").c_str(), 1);
  Error accepted = DownloadFile(dev.Url() + "/f.txt", d + "/f.txt");
  // The certificate names 127.0.0.1 and localhost only: another name fails verification.
  Error wrong_name =
      DownloadFile(fmt::format("https://127.0.0.2:{}/f.txt", dev.Port()), d + "/g.txt");
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(accepted.ok()) << accepted.Text();
  EXPECT_EQ(root.ReadText("f.txt"), "tls");
  EXPECT_FALSE(wrong_name.ok());
}

// What a request over TLS fetches never travels in the clear: a redirect from https to http is
// refused, without a request to the plain server. http may move on to https, and https stays.
TEST(HttpTls, RedirectsNeverLeaveTls) {
  testing::TestRoot root;
  const std::string& d = root.Root();
  makeCertificates(d);
  ::setenv("SSL_CERT_FILE", (d + "/ca.crt").c_str(), 1);
  std::filesystem::create_directories(d + "/plain");
  testing::DevService tls(d, {"--tls-cert", d + "/server.crt", "--tls-key", d + "/server.key"});
  testing::DevService plain(d + "/plain");
  ASSERT_TRUE(tls.Up() && plain.Up());
  std::ofstream(tls.Files() + "/f.txt") << "tls";
  std::ofstream(plain.Files() + "/f.txt") << "plain";
  const auto redirect = [](const testing::DevService& from, const std::string& path,
                           const std::string& to) {
    from.Script({{"path", path}, {"status", 302}, {"body", ""}, {"headers", {{"Location", to}}}});
  };
  redirect(tls, "/to-http", plain.Url() + "/f.txt");
  redirect(tls, "/to-https", tls.Url() + "/f.txt");
  redirect(plain, "/to-tls", tls.Url() + "/f.txt");
  struct Case {
    std::string url;
    const char* want;  // the body fetched; null: refused
  } cases[] = {
      {tls.Url() + "/to-http", nullptr},
      {tls.Url() + "/to-https", "tls"},
      {plain.Url() + "/to-tls", "tls"},
  };
  for (const auto& c : cases) {
    auto r = http::Get(c.url);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok() && r->StatusCode == 200 && r->Body == "plain") << c.url;
    } else {
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().Text();
      EXPECT_EQ(r->Body, c.want) << c.url;
    }
  }
  size_t fetched_plain = 0;
  for (const auto& req : plain.Requests()) fetched_plain += req["target"] == "/f.txt";
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(fetched_plain, 0u) << "the plain server was asked for the file";
}

}  // namespace
}  // namespace ombrix
